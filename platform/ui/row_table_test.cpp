#include <gtest/gtest.h>

#include <gtkmm.h>

#include "platform/ui/row_table.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace platform::ui {
namespace {

// Rows of known heights; even rows show a label, odd rows a box, both under
// one identifier so that the pool holds views of two classes.
struct Source : RowTableSource {
  std::vector<double> heights;
  bool estimatesExact = true;
  std::string identifier = "Row";
  int madeLabels = 0;
  int madeBoxes = 0;
  std::vector<size_t> added;

  size_t numberOfRows() override { return heights.size(); }
  double heightOfRow(size_t row) override { return heights.at(row); }
  RowEstimate estimatedHeightOfRow(size_t row) override {
    return estimatesExact ? RowEstimate{heights.at(row), true} : RowEstimate{44, false};
  }
  Gtk::Widget* viewForRow(RowTable& table, size_t row) override {
    if (row % 2 == 0) {
      auto* label = table.dequeueView<Gtk::Label>(identifier);
      if (!label) {
        ++madeLabels;
        label = Gtk::make_managed<Gtk::Label>();
        RowTable::setIdentifier(*label, identifier);
      }
      label->set_text("row " + std::to_string(row));
      return label;
    }
    auto* box = table.dequeueView<Gtk::Box>(identifier);
    if (!box) {
      ++madeBoxes;
      box = Gtk::make_managed<Gtk::Box>();
      RowTable::setIdentifier(*box, identifier);
    }
    box->set_name("row " + std::to_string(row));
    return box;
  }
  void rowViewAdded(RowTable&, Gtk::Widget&, size_t row) override { added.push_back(row); }

  // `rows` rows of `kinds` heights 20, 20 + step, …, repeating; estimated
  // (44) until measured unless `exact`.
  void fill(size_t rows, int kinds, double step, bool exact) {
    for (size_t i = 0; i < rows; ++i) heights.push_back(20 + static_cast<double>(i % kinds) * step);
    estimatesExact = exact;
  }
};

template <class Table = RowTable>
struct Fixture {
  Gtk::Window window;
  Gtk::ScrolledWindow scroller;
  Table* table = Gtk::make_managed<Table>();

  explicit Fixture(Source& source, int height = 400) {
    window.set_default_size(320, height);
    scroller.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller.set_child(*table);
    window.set_child(scroller);
    table->setSource(&source);
    table->reloadData();
    window.present();
    EXPECT_TRUE(testkit::RunUntil([&] { return table->get_height() > 0 && table->visibleRect().height > 0; }));
  }
  ~Fixture() { window.destroy(); }
};

std::string Text(Gtk::Widget* w) {
  if (auto* l = dynamic_cast<Gtk::Label*>(w)) return l->get_text();
  return w ? std::string(w->get_name()) : "";
}

TEST(RowTable, IsScrollableInAScrolledWindow) {
  ORVANE_WIDGET_TEST();
  Source source;
  source.heights.assign(100, 30);
  Fixture f(source);
  EXPECT_EQ(f.scroller.get_child(), f.table);  // no viewport in between
  auto adj = f.scroller.get_vadjustment();
  EXPECT_EQ(adj->get_upper(), 3000);
  EXPECT_EQ(adj->get_page_size(), f.table->visibleRect().height);
  adj->set_value(450);  // the scroll bar moves the rows
  EXPECT_EQ(f.table->originY(), 450);
  EXPECT_EQ(Text(f.table->viewAtRow(15, false)), "row 15");
  EXPECT_EQ(Text(f.table->viewAtRow(16, false)), "row 16");
}

// The scrolled window never sees the rows out of range: a table shorter than
// its view, with or without content insets, is at both ends of its range
// (no overshoot drawn at its bottom edge), and a long one at the bottom
// only when it is there.
TEST(RowTable, TheScrollRangeHoldsTheOrigin) {
  ORVANE_WIDGET_TEST();
  struct Case {
    const char* name;
    size_t rows;
    double top, bottom;  // content insets
    bool atBottom;
  } cases[] = {
      {"a short table", 3, 0, 0, false},
      {"a short table with insets", 3, 20, 12, false},
      {"a long table at its top", 100, 0, 0, false},
      {"a long table at its end", 100, 20, 12, true},
  };
  for (const auto& c : cases) {
    Source source;
    source.heights.assign(c.rows, 30);
    Fixture f(source);
    f.table->setContentInsets(c.top, c.bottom);
    if (c.atBottom) f.table->setOriginY(1e9);
    testkit::Drain();
    auto adj = f.scroller.get_vadjustment();
    const double end = adj->get_upper() - adj->get_page_size();
    EXPECT_GE(adj->get_value(), adj->get_lower()) << c.name;
    EXPECT_LE(adj->get_value(), end) << c.name;
    EXPECT_GE(end, adj->get_lower()) << c.name;
    EXPECT_EQ(adj->get_value(), f.table->originY()) << c.name;
    if (c.rows == 3) {
      EXPECT_EQ(end, adj->get_lower()) << c.name << ": nothing to scroll";
    }
  }
}

// 10,000 rows: only the rows in view and one screen on each side have
// views, and scrolling reuses them from the pools.
TEST(RowTable, TenThousandRowsKeepFewViews) {
  ORVANE_WIDGET_TEST();
  Source source;
  source.fill(10000, 5, 15, true);
  Fixture f(source);
  double screen = f.table->visibleRect().height;
  RowRange band = f.table->rowsInRect({0, f.table->originY() - screen, 320, 3 * screen});
  EXPECT_EQ(f.table->boundViewCount(), band.count);
  EXPECT_LT(f.table->liveViewCount(), 100u);
  for (size_t row = band.first; row < band.end(); ++row) {
    EXPECT_TRUE(f.table->viewAtRow(row, false)) << row;
  }
  EXPECT_FALSE(f.table->viewAtRow(band.end() + 5, false));

  int made = source.madeLabels + source.madeBoxes;
  for (int step = 0; step < 30; ++step) {
    f.table->setOriginY(f.table->originY() + screen);
    EXPECT_EQ(f.table->boundViewCount(),
              f.table->rowsInRect({0, f.table->originY() - screen, 320, 3 * screen}).count);
  }
  // Rows of equal heights repeat every five rows, so a screen needs about
  // the same number of each class: the pools serve them.
  EXPECT_LE(source.madeLabels + source.madeBoxes, made + 20);
  EXPECT_LT(f.table->liveViewCount(), 100u);
  // The rows shown are the rows at the origin, at their exact place.
  size_t first = *f.table->rowAtPoint(0, f.table->originY());
  Gtk::Widget* view = f.table->viewAtRow(first, false);
  ASSERT_TRUE(view);
  ASSERT_TRUE(testkit::RunUntil([&] {
    return view->get_allocation().get_y() ==
           static_cast<int>(std::lround(f.table->rectOfRow(first).y - f.table->originY()));
  }));
}

// Emptied and filled again (a chat closed, then one opened), the table
// hands the views of its last band out again instead of making new ones.
TEST(RowTable, AnEmptiedTableKeepsItsViewsForTheNextRows) {
  ORVANE_WIDGET_TEST();
  Source source;
  source.heights.assign(200, 10);  // about 120 rows in the band
  Fixture f(source);
  const size_t bound = f.table->boundViewCount();
  ASSERT_GT(bound, 40u);
  const int made = source.madeLabels + source.madeBoxes;
  const std::vector<double> heights = source.heights;
  source.heights.clear();
  f.table->reloadData();
  EXPECT_EQ(f.table->boundViewCount(), 0u);
  EXPECT_GE(f.table->liveViewCount(), bound);
  source.heights = heights;
  f.table->reloadData();
  // The rows in view get their views at once, the rest of the band in the
  // next idle turn.
  const size_t inView = f.table->rowsInRect(f.table->visibleRect()).count;
  EXPECT_EQ(f.table->boundViewCount(), inView);
  ASSERT_LT(inView, bound);
  ASSERT_TRUE(testkit::RunUntil([&] { return f.table->boundViewCount() == bound; }));
  EXPECT_EQ(source.madeLabels + source.madeBoxes, made);
}

// A reload on screen does nothing more until the frame that shows it is
// drawn: then the band gets its views, then the other rows are measured. The
// reload comes right after a frame, when the next one is still a while off.
TEST(RowTable, IdleWorkWaitsForTheFrameThatShowsAReload) {
  ORVANE_WIDGET_TEST();
  Source source;
  source.fill(2000, 3, 10, false);
  Fixture f(source);
  ASSERT_TRUE(testkit::RunUntil([&] { return f.table->unmeasuredRows() == 0; }));
  struct Frames {
    Source* source = nullptr;
    RowTable* table = nullptr;
    int paints = 0;
    size_t unmeasuredAfterReload = 0, inView = 0;
    size_t unmeasuredAtNextPaint = 0, boundAtNextPaint = 0;
  } frames{&source, f.table};
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(f.window.gobj()));
  gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](Frames* fr) {
                                              if (++fr->paints == 1) {
                                                fr->source->heights.push_back(30);  // every height estimated again
                                                fr->table->reloadData();
                                                fr->unmeasuredAfterReload = fr->table->unmeasuredRows();
                                                fr->inView = fr->table->boundViewCount();
                                              } else if (fr->paints == 2) {
                                                fr->unmeasuredAtNextPaint = fr->table->unmeasuredRows();
                                                fr->boundAtNextPaint = fr->table->boundViewCount();
                                              }
                                            }),
                                            &frames);
  f.table->queue_draw();
  ASSERT_TRUE(testkit::RunUntil([&] {
    return frames.paints >= 1 && f.table->unmeasuredRows() < frames.unmeasuredAfterReload;
  }));
  g_signal_handler_disconnect(clock, handler);
  ASSERT_GT(frames.unmeasuredAfterReload, 0u);
  ASSERT_GE(frames.paints, 2);
  EXPECT_EQ(frames.unmeasuredAtNextPaint, frames.unmeasuredAfterReload);
  EXPECT_EQ(frames.boundAtNextPaint, frames.inView);
  EXPECT_GT(f.table->boundViewCount(), frames.inView);
}

TEST(RowTable, PooledViewsOfAnotherClassAreNeverHandedOut) {
  ORVANE_WIDGET_TEST();
  Source source;
  source.heights.assign(6, 30);
  Fixture f(source);
  // Every row came back to the pool at the reload; each class went to rows of its own.
  for (int round = 0; round < 3; ++round) {
    f.table->reloadData();
    for (size_t row = 0; row < 6; ++row) {
      Gtk::Widget* v = f.table->viewAtRow(row, false);
      ASSERT_TRUE(v);
      EXPECT_EQ(dynamic_cast<Gtk::Label*>(v) != nullptr, row % 2 == 0) << row;
      EXPECT_EQ(f.table->rowOfView(*v), row);
    }
  }
  EXPECT_EQ(source.madeLabels, 3);
  EXPECT_EQ(source.madeBoxes, 3);
  // Reloading one row asks the source again and reuses a view of its class.
  Gtk::Widget* before = f.table->viewAtRow(2, false);
  source.added.clear();
  f.table->reloadRow(2);
  EXPECT_EQ(f.table->viewAtRow(2, false), before);
  EXPECT_EQ(source.added, (std::vector<size_t>{2}));
  EXPECT_EQ(source.madeLabels, 3);
}

TEST(RowTable, MeasuresTheRestInIdleSlicesWithoutMovingTheView) {
  ORVANE_WIDGET_TEST();
  Source source;
  source.fill(3000, 4, 20, false);
  Fixture f(source);
  f.table->setOriginY(60000);
  size_t first = *f.table->rowAtPoint(0, f.table->originY());
  double offset = f.table->rectOfRow(first).y - f.table->originY();
  int moves = 0;
  f.table->boundsChanged().connect([&] { ++moves; });
  ASSERT_GT(f.table->unmeasuredRows(), 0u);
  ASSERT_TRUE(testkit::RunUntil([&] { return f.table->unmeasuredRows() == 0; }));
  EXPECT_GT(moves, 0);  // rows above the view changed their height: the origin moved with them
  EXPECT_EQ(f.table->rectOfRow(first).y - f.table->originY(), offset);
  EXPECT_EQ(f.scroller.get_vadjustment()->get_value(), f.table->originY());
  double total = 0;
  for (double h : source.heights) total += h;
  EXPECT_EQ(f.table->contentHeight(), total);
}

// Counts the table's layout passes.
struct CountingTable : RowTable {
  int allocations = 0;
  void size_allocate_vfunc(int width, int height, int baseline) override {
    ++allocations;
    RowTable::size_allocate_vfunc(width, height, baseline);
  }
};

// Rows measured away from the views (above them, where the origin follows,
// or below them) leave every view where it is: the views are not laid out again.
TEST(RowTable, IdleMeasuringAwayFromTheViewsLaysNoViewOut) {
  ORVANE_WIDGET_TEST();
  // Rows that take a while to measure (about a second in all), so that
  // measuring them takes many slices, nearly all of them after the first frame.
  struct SlowSource : Source {
    double heightOfRow(size_t row) override {
      auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (std::chrono::steady_clock::now() < end) {
      }
      return Source::heightOfRow(row);
    }
  } source;
  source.fill(20000, 4, 20, false);
  Fixture<CountingTable> f(source);
  ASSERT_FALSE(HasFailure());
  auto* table = f.table;
  table->setOriginY(60000);
  size_t first = *table->rowAtPoint(0, table->originY());
  Gtk::Widget* view = table->viewAtRow(first, false);
  ASSERT_TRUE(view);
  auto placed = [&] {
    return view->get_allocation().get_y() == static_cast<int>(std::lround(table->rectOfRow(first).y - table->originY()));
  };
  ASSERT_TRUE(testkit::RunUntil([&] { return table->allocations > 0 && placed(); }));
  const int before = table->allocations;
  ASSERT_GT(table->unmeasuredRows(), 0u);
  ASSERT_TRUE(testkit::RunUntil([&] { return table->unmeasuredRows() == 0; }));
  testkit::Drain();
  EXPECT_EQ(table->allocations, before);
  EXPECT_TRUE(placed());
}

TEST(RowTable, AnimatedScrollEndsExactlyAtItsTarget) {
  ORVANE_WIDGET_TEST();
  Source source;
  source.heights.assign(200, 33);
  Fixture f(source);
  struct Case {
    double target, want;
  } cases[] = {{1234.5, 1234.5}, {-50, 0}, {1e6, 200 * 33 - f.table->visibleRect().height}, {10, 10}};
  for (const auto& c : cases) {
    bool done = false;
    f.table->scrollToY(c.target, std::chrono::milliseconds(300), CubicBezier::easeInEaseOut(), [&] { done = true; });
    ASSERT_TRUE(testkit::RunUntil([&] { return done; }));
    EXPECT_EQ(f.table->originY(), c.want);
    EXPECT_FALSE(f.table->isScrollAnimating());
  }
  // A jump stops a running scroll; its completion never runs.
  bool stoppedDone = false;
  f.table->scrollToY(3000, std::chrono::milliseconds(10000), CubicBezier::easeOut(), [&] { stoppedDone = true; });
  f.table->setOriginY(500);
  EXPECT_EQ(f.table->originY(), 500);
  bool ticked = false;
  f.window.add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>&) {
    ticked = true;
    return false;
  });
  ASSERT_TRUE(testkit::RunUntil([&] { return ticked; }));
  EXPECT_FALSE(stoppedDone);
  EXPECT_EQ(f.table->originY(), 500);
}

TEST(RowTable, SlideEndsAtTheRowsPlace) {
  ORVANE_WIDGET_TEST();
  Source source;
  source.heights.assign(20, 40);
  Fixture f(source);
  f.table->slideRow(3, -25, std::chrono::milliseconds(300), CubicBezier::easeOut());
  ASSERT_TRUE(testkit::RunUntil([&] { return f.table->slideOffset(3) == 0; }));
  Gtk::Widget* view = f.table->viewAtRow(3, false);
  ASSERT_TRUE(testkit::RunUntil([&] { return view->get_allocation().get_y() == 120; }));
}

}  // namespace
}  // namespace platform::ui
