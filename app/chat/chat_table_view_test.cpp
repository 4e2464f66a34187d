/*
 * Drives the chat table in a real window through its own entry points, with no synthetic pointer
 * events: pressAt, dragTo and release for the marquee, handleScroll for the reply swipe. The
 * fixture supplies 50 rows of 60 px and closures that record selections and replies. State changes
 * are checked at once, while places and animations are waited for in the main loop, since they
 * need layout passes and frames.
 */
#include "app/chat/chat_table_view.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::chat {
namespace {

// Rows of 60 px; each row holds a "bubble" button from x 100, and the row
// of index 2 an attachment-like child that takes presses itself.
struct Rows : platform::ui::RowTableSource {
  size_t count = 50;
  size_t numberOfRows() override { return count; }
  double heightOfRow(size_t) override { return 60; }
  platform::ui::RowEstimate estimatedHeightOfRow(size_t) override { return {60, true}; }
  Gtk::Widget* viewForRow(platform::ui::RowTable& table, size_t row) override {
    auto* box = table.dequeueView<Gtk::Box>("Message");
    if (!box) {
      box = Gtk::make_managed<Gtk::Box>();
      platform::ui::RowTable::setIdentifier(*box, "Message");
      auto* attachment = Gtk::make_managed<Gtk::Button>("file");
      platform::ui::MarkTakesPress(*attachment);
      attachment->set_margin_start(100);
      box->append(*attachment);
    }
    // Views are reused for other rows, so the visibility is set both ways each time; otherwise a
    // view that once showed row 2 would keep its button.
    box->get_first_child()->set_visible(row == 2);
    box->set_name("row " + std::to_string(row));
    return box;
  }
};

struct Fixture {
  // Members are destroyed in reverse order, so the source declared first outlives the widgets that
  // read it.
  Rows rows;
  Gtk::Window window;
  Gtk::ScrolledWindow scroller;
  ChatTableView* table = Gtk::make_managed<ChatTableView>();
  std::set<std::string> selection{"m1"};
  int applied = 0;
  int replies = 0;

  Fixture() {
    table->closures.messageIDs = [](const Rect& r) {
      std::vector<std::string> out;
      for (int i = 0; i < 50; ++i) {
        // Message i covers y from i * 60 + 10 to i * 60 + 50. A marquee from 5 to 100 thus meets
        // m0 (10 to 50) and m1 (70 to 110) but not m2 (from 130).
        if (r.y <= i * 60 + 50 && r.maxY() >= i * 60 + 10) out.push_back("m" + std::to_string(i));
      }
      return out;
    };
    table->closures.currentSelection = [this] { return selection; };
    table->closures.applyMarqueeSelection = [this](const std::set<std::string>& s, const std::optional<std::string>&) {
      ++applied;
      selection = s;
    };
    table->closures.replySwipeTarget = [this](Point p) -> std::optional<ReplySwipe> {
      auto row = table->rowAtPoint(p.x, p.y);
      if (!row) return std::nullopt;
      Gtk::Widget* cell = table->viewAtRow(*row, false);
      // For row 1 the content starts at y 70 and is 40 high, so its middle is at 90.
      return ReplySwipe{cell, {100, *row * 60.0 + 10, 200, 40}, [this] { ++replies; }};
    };
    window.set_default_size(400, 300);
    scroller.set_child(*table);
    window.set_child(scroller);
    table->setSource(&rows);
    table->reloadData();
    window.present();
    // Picking and row places need a finished layout, so no test starts before the table has a
    // height.
    EXPECT_TRUE(testkit::RunUntil([&] { return table->visibleRect().height > 0; }));
  }
  ~Fixture() { window.destroy(); }
};

TEST(ChatTableView, PressOnAViewThatTakesPressesStartsNoMarquee) {
  ORVANE_WIDGET_TEST();
  Fixture f;
  Gtk::Widget* attachment = f.table->viewAtRow(2, false)->get_first_child();
  ASSERT_TRUE(testkit::RunUntil([&] { return attachment->get_width() > 0; }));
  // y 125 is in row 2, which spans 120 to 180, and x 110 is past the button's margin of 100.
  EXPECT_FALSE(f.table->pressAt(110, 2 * 60 + 5, {}));
  EXPECT_EQ(f.applied, 0);
  EXPECT_EQ(f.selection, std::set<std::string>{"m1"});
  // The same place in another row is empty space.
  EXPECT_TRUE(f.table->pressAt(110, 3 * 60 + 5, {}));
  // A press with no modifier clears the selection before any drag.
  EXPECT_EQ(f.selection, std::set<std::string>{});
  f.table->release();
}

TEST(ChatTableView, MarqueeShowsWhileDraggingAndScrollsAtTheEdge) {
  ORVANE_WIDGET_TEST();
  Fixture f;
  ASSERT_TRUE(f.table->pressAt(20, 5, {true, false}));
  EXPECT_EQ(f.selection, std::set<std::string>{"m1"});  // Ctrl keeps
  EXPECT_FALSE(f.table->marqueeView().get_visible());
  f.table->dragTo(200, 100);
  EXPECT_TRUE(f.table->marqueeView().get_visible());
  EXPECT_EQ(f.selection, (std::set<std::string>{"m0"}));  // m1 toggled off, m0 on
  ASSERT_TRUE(testkit::RunUntil([&] {
    auto a = f.table->marqueeView().get_allocation();
    return a.get_x() == 20 && a.get_y() == 5 && a.get_width() == 180 && a.get_height() == 95;
  }));
  EXPECT_FALSE(f.table->marqueeView().get_can_target());
  // Beyond the bottom edge the table scrolls by as much.
  f.table->dragTo(200, f.table->visibleRect().height + 40);
  // The table was at 0 and the pointer is 40 below the visible height.
  EXPECT_EQ(f.table->originY(), 40);
  f.table->release();
  EXPECT_FALSE(f.table->marqueeView().get_visible());
}

TEST(ChatTableView, SwipeMovesTheRowAndArmsTheBadge) {
  ORVANE_WIDGET_TEST();
  Fixture f;
  Gtk::Widget* cell = f.table->viewAtRow(1, false);
  ASSERT_TRUE(cell);
  Point at{150, 60 + 30};
  // A delta of -30 moves the row 30 to the right, half the way to arming at 60, hence the opacity
  // of 0.5.
  EXPECT_TRUE(f.table->handleScroll({ScrollPhase::began, -30, 0, true, at}));
  EXPECT_EQ(f.table->horizontalShift(*cell), 30);
  EXPECT_FALSE(f.table->replyBadge().isArmed());
  EXPECT_NEAR(f.table->replyBadge().get_opacity(), 0.5, 0.01);  // stored in 1/255 steps
  EXPECT_TRUE(f.table->handleScroll({ScrollPhase::changed, -60, 0, true, at}));
  EXPECT_TRUE(f.table->replyBadge().isArmed());
  EXPECT_TRUE(f.table->replyBadge().has_css_class("armed"));
  // The two steps add up to 90. The first 60 count in full and the other 30 are damped, which
  // gives about 78.96.
  EXPECT_NEAR(f.table->horizontalShift(*cell), 60 + 30 * (1 - std::exp(-1.0)), 1e-9);
  EXPECT_FALSE(f.table->replyBadge().get_can_target());
  // Badge: side 30, centred 26 from the left, level with the content's middle (row 1: 60 + 10 + 20).
  ASSERT_TRUE(testkit::RunUntil([&] {
    auto a = f.table->replyBadge().get_allocation();
    return a.get_x() == 11 && a.get_y() == 75 && a.get_width() == 30 && a.get_height() == 30;
  }));
  EXPECT_TRUE(f.table->handleScroll({ScrollPhase::ended, 0, 0, true, at}));
  EXPECT_EQ(f.replies, 1);
  // The spring and the fade have different lengths, so both ends are waited for.
  ASSERT_TRUE(testkit::RunUntil([&] {
    return f.table->horizontalShift(*cell) == 0 && f.table->replyBadge().get_opacity() == 0;
  }));
  // A wheel never swipes.
  EXPECT_FALSE(f.table->handleScroll({ScrollPhase::began, -40, 0, false, at}));
  EXPECT_EQ(f.table->horizontalShift(*cell), 0);
}

}  // namespace
}  // namespace app::chat
