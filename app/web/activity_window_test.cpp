// The Activity window under a test display: the empty label, the sections as
// shown, a finished job's row moving to Done, the state labels and bars,
// refreshing only while shown, the timer, the kept size and double clicks.
#include "app/images/testing/no_pictures.h"
#include "app/web/activity_window.h"

#include <gtkmm/window.h>
#include <gtest/gtest.h>

#include "app/text/date_texts.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::web {
namespace activity_window_test {

using namespace std::chrono_literals;
using testkit::RunUntil;
using Section = ActivityItem::Section;
using Kind = ActivityItem::Kind;
using TimePoint = std::chrono::system_clock::time_point;

constexpr int64_t kNowMillis = 1797433200000;  // 16 December 2026, 15:00 UTC
const TimePoint kNow = TimePoint(std::chrono::milliseconds(kNowMillis));

ActivityItem Item(Section section, Kind kind, std::optional<std::string> thread, std::string status = "s") {
  ActivityItem i;
  i.section = section;
  i.kind = kind;
  i.threadID = std::move(thread);
  i.title = "Newest messages";
  i.status = std::move(status);
  return i;
}

// The window is handed pointers to the subjects, defaults, dates and pictures below, so it is
// declared last and goes before them.
struct ActivityWindowTest : ::testing::Test {
  std::vector<ActivityItem> chatList, history;
  platform::mainloop::Subject<> chatListChanged, historyChanged;
  platform::mainloop::FakeEnv env{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMillis))};
  platform::defaults::Defaults defaults;
  text::DateTexts dates{"en_US", "UTC"};
  images::NoPictures pictures;
  std::vector<std::string> opened;
  int itemCalls = 0;
  std::unique_ptr<ActivityWindowController> window;

  // Calling this again after window.reset() gives a second window on the same defaults, which is
  // how the kept size is tested. The items callback counts its calls, so itemCalls tells how often
  // the window has refreshed.
  void Make() {
    ActivityWindowController::Options o;
    o.items = [this] {
      ++itemCalls;
      auto all = chatList;
      all.insert(all.end(), history.begin(), history.end());
      return all;
    };
    o.changes = {&chatListChanged, &historyChanged};
    // Knows one chat. Any other id comes back empty, and the tests then expect a name built from
    // the id, such as "Chat B" for "B".
    o.conversation = [](const std::string& id) -> std::optional<model::Conversation> {
      if (id != "known") return std::nullopt;
      model::Conversation c;
      c.id = id;
      c.name = "Ada Lovelace";
      return c;
    };
    o.openChat = [this](const std::string& id) { opened.push_back(id); };
    o.defaults = &defaults;
    o.dates = &dates;
    o.images = &pictures;
    window = std::make_unique<ActivityWindowController>(env, std::move(o));
  }
  // The window goes first, while the subjects and the clock it was given still exist; the loop is
  // then drained so that work it left behind does not run into the next test.
  void TearDown() override {
    window.reset();
    testkit::Drain();
  }
  // Waits until every row has a view.
  std::vector<ActivityWindowController::ShownRow> Shown() {
    // shownRows() reports rows that have a view, and views are made as the main loop runs, so
    // indexing right after a publish could miss some. Comparing the counts makes shown[i] line up
    // with rows()[i].
    EXPECT_TRUE(RunUntil([&] { return window->shownRows().size() == window->rows().size(); }));
    return window->shownRows();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : Shown()) out.push_back(r.header ? "# " + r.name : r.name);
    return out;
  }
};

TEST_F(ActivityWindowTest, EmptyThenSectionsAsShown) {
  ORVANE_WIDGET_TEST();
  Make();
  window->toggle();
  EXPECT_TRUE(window->isShown());
  EXPECT_EQ(window->window().get_title(), "Activity");
  EXPECT_TRUE(window->showsEmptyLabel());
  EXPECT_TRUE(window->rows().empty());

  auto a = Item(Section::upNext, Kind::queued, "A"), b = Item(Section::upNext, Kind::queued, "B"),
       c = Item(Section::upNext, Kind::queued, "known");
  auto ten = Item(Section::done, Kind::done, "ten"), twelve = Item(Section::done, Kind::done, "twelve"),
       undated = Item(Section::done, Kind::failed, "undated");
  ten.date = kNow - 5h;
  twelve.date = kNow - 3h;
  auto list = Item(Section::now, Kind::running, std::nullopt, "Reading the chat list");
  list.name = "Chat List";
  chatList = {list};
  history = {a, b, c, ten, undated, twelve};
  historyChanged.Publish();
  EXPECT_FALSE(window->showsEmptyLabel());
  // The queue is expected in reverse: A, B, known comes out as known, B, A. Done runs from the
  // newest date down, so twelve (15:00 less 3 h) stands above ten (15:00 less 5 h), and the
  // undated row comes last although it was given between them.
  EXPECT_EQ(Names(), (std::vector<std::string>{"# Up Next", "Ada Lovelace", "Chat B", "Chat A", "# Now", "Chat List",
                                               "# Done", "Chat twelve", "Chat ten", "Chat undated"}));
  // Positions count the headings: 1 is the known chat, 5 the chat list, 7 the newest finished job
  // and 9 the undated failure.
  auto shown = Shown();
  EXPECT_TRUE(shown[1].avatarShown);
  EXPECT_FALSE(shown[1].symbolShown);
  EXPECT_EQ(shown[1].avatarInitials, "AL");
  EXPECT_TRUE(shown[5].symbolShown);  // the chat list's row has no chat
  EXPECT_FALSE(shown[5].avatarShown);
  EXPECT_TRUE(shown[7].dimmed);
  EXPECT_FALSE(shown[1].dimmed);
  EXPECT_EQ(shown[7].detail, "Newest messages \u00b7 12:00\u202fPM");
  EXPECT_EQ(shown[9].state, "Failed");
  EXPECT_EQ(shown[9].tone, ActivityState::Tone::red);

  // Everything gone: the label alone again.
  chatList.clear();
  history.clear();
  // One subject is enough although both lists changed, since a refresh reads the chat list's and
  // the history's items together.
  chatListChanged.Publish();
  EXPECT_TRUE(window->showsEmptyLabel());
  EXPECT_TRUE(window->modelItems().empty());
}

TEST_F(ActivityWindowTest, AFinishedJobMovesToDoneAndRunningRowsShowTheirBars) {
  ORVANE_WIDGET_TEST();
  Make();
  auto running = Item(Section::now, Kind::running, "X", "Reading");
  running.date = kNow - 1min;
  // The same chat has a running job and an earlier finished one, so a row's identity cannot rest
  // on the chat alone.
  auto older = Item(Section::done, Kind::done, "X", "Earlier read");
  older.date = kNow - 3h;
  history = {Item(Section::upNext, Kind::queued, "Y"), running, older};
  window->toggle();
  auto shown = Shown();
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[3].state, "Working");
  EXPECT_TRUE(shown[3].barShown);
  EXPECT_TRUE(shown[3].barPulsing);
  EXPECT_EQ(shown[3].detail, "Newest messages \u00b7 started 2:59\u202fPM");
  EXPECT_FALSE(shown[1].barShown);
  const void* liveRow = window->modelItems()[3];

  // Progress: the bar stops pulsing and shows it; 0.999 reads 99%.
  history[1].progress = 0.999;
  historyChanged.Publish();
  shown = Shown();
  EXPECT_EQ(shown[3].state, "99%");
  EXPECT_FALSE(shown[3].barPulsing);
  EXPECT_DOUBLE_EQ(shown[3].barFraction, 0.999);

  // X finishes: its row moves from Now to the top of Done.
  auto finished = Item(Section::done, Kind::done, "X", "Read 12 messages.");
  finished.date = kNow;
  // The detail expected below is 1 min 0 s: rounding to 60 s must come before the split into
  // minutes, or it would read 59 s or 60 s.
  finished.duration = 59.5;
  history = {Item(Section::upNext, Kind::queued, "Y"), finished, older};
  historyChanged.Publish();
  bool moved = false;
  // No row may be inserted, and X's own row, whose id starts with live|X, may not be removed. The
  // heading of the emptied Now section is the removal this leaves room for.
  for (const auto& op : window->lastChange()) {
    EXPECT_NE(op.kind, platform::ui::RowOp::Kind::Insert) << op.id;
    EXPECT_FALSE(op.kind == platform::ui::RowOp::Kind::Remove && op.id.starts_with("live|X")) << op.id;
    moved = moved || op.kind == platform::ui::RowOp::Kind::Move;
  }
  EXPECT_TRUE(moved);
  // Up Next, Y, Done, X, older: the Now heading is gone, so X is again at position 3, now below
  // Done.
  ASSERT_EQ(window->rowIDs().size(), 5u);
  EXPECT_EQ(window->modelItems()[3], liveRow);  // the same list item, now under Done
  shown = Shown();
  EXPECT_EQ(shown[3].status, "Read 12 messages.");
  EXPECT_EQ(shown[3].state, "Done");
  EXPECT_FALSE(shown[3].barShown);
  EXPECT_FALSE(shown[3].barPulsing);
  EXPECT_EQ(shown[3].detail, "Newest messages \u00b7 3:00\u202fPM \u00b7 took 1 min 0 s");
  EXPECT_TRUE(shown[3].dimmed);
}

TEST_F(ActivityWindowTest, RefreshesOnlyWhileShownAndClosingStopsTheTimer) {
  ORVANE_WIDGET_TEST();
  Make();
  history = {Item(Section::upNext, Kind::queued, "A")};
  historyChanged.Publish();  // closed: nothing
  EXPECT_EQ(itemCalls, 0);
  EXPECT_TRUE(window->rows().empty());
  EXPECT_FALSE(window->hasTimer());

  window->toggle();
  EXPECT_EQ(itemCalls, 1);
  EXPECT_TRUE(window->hasTimer());
  // Stops 1 ms short of the refresh interval and then completes it, which pins the period to
  // exactly 1 s.
  env.advance(999ms);
  EXPECT_EQ(itemCalls, 1);
  env.advance(1ms);
  EXPECT_EQ(itemCalls, 2);
  env.advance(1s);
  EXPECT_EQ(itemCalls, 3);

  window->window().set_default_size(520, 610);
  // Waits until the window has a real width, so that closing it has a size to keep.
  ASSERT_TRUE(RunUntil([&] { return window->window().get_width() > 0 && window->window().get_width() <= 520; }));
  window->toggle();  // closes
  EXPECT_FALSE(window->isShown());
  EXPECT_FALSE(window->hasTimer());
  EXPECT_EQ(env.pendingTimers(), 0u);
  history.push_back(Item(Section::upNext, Kind::queued, "B"));
  historyChanged.Publish();
  env.advance(5s);
  EXPECT_EQ(itemCalls, 3);
  EXPECT_EQ(window->rows().size(), 2u);  // as last shown
  EXPECT_EQ(defaults.Json(kActivityWindowFrameKey), R"({"height":610,"width":520})");

  // Shown again: refreshed from the rows last shown.
  window->toggle();
  EXPECT_EQ(itemCalls, 4);
  EXPECT_EQ(window->rows().size(), 3u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"# Up Next", "Chat B", "Chat A"}));

  // A new window opens at the kept size.
  window.reset();
  Make();
  int width = 0, height = 0;
  window->window().get_default_size(width, height);
  EXPECT_EQ(width, 520);
  EXPECT_EQ(height, 610);
}

TEST_F(ActivityWindowTest, DoubleClickOpensOnlyAChatsRow) {
  ORVANE_WIDGET_TEST();
  Make();
  auto list = Item(Section::now, Kind::running, std::nullopt);
  list.name = "Chat List";
  chatList = {list};
  history = {Item(Section::now, Kind::running, "known")};
  window->toggle();
  // Heading at 0, the chat list at 1, the known chat at 2; the count is asserted first because the
  // calls below go by position.
  ASSERT_EQ(window->rows().size(), 3u);
  window->openChat(0);  // the heading
  window->openChat(1);  // the chat list's row
  window->openChat(7);  // outside the rows
  EXPECT_TRUE(opened.empty());
  window->openChat(2);
  EXPECT_EQ(opened, (std::vector<std::string>{"known"}));
  EXPECT_TRUE(window->isShown());
}

}  // namespace activity_window_test
}  // namespace app::web
