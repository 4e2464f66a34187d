// The pane's scrolling and selection on a store whose core the test answers:
// anchoring while rows change, following the bottom, paging near the top,
// revealing a message, the scroll keys, the selection's keys and clicks, and
// the gradient that own bubbles show over the visible area.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <unordered_set>

#include "app/cells/message_cell.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_test_support.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/scripted_pane_test.h"
#include "app/chat/support_views.h"
#include "platform/ui/input_activity.h"
#include "platform/ui/screenshot.h"
#include "testkit/main_loop.h"
#include "testkit/widget_pixels.h"
#include "testkit/widget_test.h"

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;

constexpr int64_t kStart = 1'699'963'200'000;

std::string IDOf(int i) { return "m" + std::to_string(1000 + i); }

model::ChatMessage Message(int i) {
  model::ChatMessage m;
  m.id = IDOf(i);
  m.threadID = "t1";
  m.senderID = i % 2 ? "ann" : "bob";
  m.text = "message " + std::to_string(i);
  m.timestamp = kStart + static_cast<int64_t>(i) * 30'000;
  return m;
}

std::string MessageJSON(int i) {
  return R"({"id":")" + IDOf(i) + R"(","threadID":"t1","senderID":"ann","isFromMe":false,"isSystem":false,"text":"message )" +
         std::to_string(i) + R"(","timestamp":)" + std::to_string(kStart + static_cast<int64_t>(i) * 30'000) +
         R"(,"attachments":[],"reactions":[],"status":"sent","isUnsent":false,"isEdited":false})";
}

// Messages first … end - 1 as a page.
std::string Page(int first, int end, bool hasMore) {
  std::string list;
  for (int i = first; i < end; ++i) list += (list.empty() ? "" : ",") + MessageJSON(i);
  return R"({"messages":[)" + list + R"(],"hasMore":)" + (hasMore ? "true" : "false") + "}";
}

// A pane over messages 0 … 99 of the group "t1" (more history before
// them), in a window of its own; the core's pages are answered by the test.
struct ScrollFixture : ::testing::Test, testing::ScriptedPane {

  void SetUp() override {
    ORVANE_WIDGET_TEST();
    std::vector<model::ChatMessage> messages;
    for (int i = 0; i < 100; ++i) messages.push_back(Message(i));
    seedPaneChat("chat-scroll", std::move(messages), true, [](model::Conversation& c) {
      for (auto& p : c.participants) p.name = p.id;
    });
    openPane(500);
    ASSERT_TRUE(RunUntil([&] { return table().visibleRect().height > 0 && !pane->openingThread; }));
    Drain();
  }

  void TearDown() override { stopPane(); }

  ChatTableView& table() { return pane->tableView(); }
  size_t pageRequests() { return core->RequestsFor("messages.list").size(); }
  // Answers the newest page request.
  void answer(const std::string& page) {
    auto requests = core->RequestsFor("messages.list");
    ASSERT_FALSE(requests.empty());
    core->Respond(requests.back().id, page);
    Drain();
  }
  // Messages added to the store as an event brings them.
  void add(std::vector<model::ChatMessage> messages, bool front) {
    auto& list = store->messagesByThread["t1"];
    list.insert(front ? list.begin() : list.end(), messages.begin(), messages.end());
    store->notify(store::ChatStore::Change::messages("t1"));
    store->flushChanges();
    Drain();
  }
  // The chat made 400 messages long, its rows then built `slice` messages at a time.
  void makeLong(size_t slice) {
    std::vector<model::ChatMessage> more;
    for (int i = 100; i < added; ++i) more.push_back(Message(i));
    add(more, false);
    pane->rowBuildSlice = slice;
  }
  // A message appended from outside: the store cannot tell what changed.
  void appendFromOutside() {
    store->messagesByThread["t1"].push_back(Message(added++));
    store->notify(store::ChatStore::Change::messages("t1"));
    store->flushChanges();
  }
  int added = 400;  // the messages of the long chat so far
  double topOf(const std::string& id) { return table().rectOfRow(*pane->rowIndex(id)).y - table().originY(); }
  void waitForScroll() { ASSERT_TRUE(RunUntil([&] { return !table().isScrollAnimating(); })); }
};

TEST_F(ScrollFixture, TheMessageBeingReadStaysWhileOlderOnesArriveAbove) {
  table().setOriginY(2000);
  EXPECT_FALSE(pane->followsBottom);
  auto anchor = pane->scrollAnchor();
  ASSERT_TRUE(anchor);
  std::vector<model::ChatMessage> older;
  for (int i = -50; i < 0; ++i) older.push_back(Message(i));
  add(older, true);
  EXPECT_NEAR(topOf(anchor->messageID), anchor->offset, 0.5);
  // Still in place once the idle measuring has measured the new rows.
  ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }));
  EXPECT_NEAR(topOf(anchor->messageID), anchor->offset, 0.5);
  EXPECT_FALSE(pane->followsBottom);
}

// A chat of more rows than the height cache holds: a reload keeps the
// heights of the rows that stay (the cache lets its least recently used
// heights go instead of emptying itself), so only the new row is measured.
TEST_F(ScrollFixture, ALongChatKeepsItsHeightsAcrossAReload) {
  std::vector<model::ChatMessage> many;
  for (int i = 100; i < 25'000; ++i) many.push_back(Message(i));
  add(many, false);
  ASSERT_TRUE(RunUntil([&] { return !pane->buildsRows() && table().unmeasuredRows() == 0; }, std::chrono::minutes(5)));
  ASSERT_GT(pane->rows().size(), ChatViewController::kHeightCacheLimit);
  EXPECT_LE(pane->rowHeights.size(), ChatViewController::kHeightCacheLimit);
  // Checked right after the reload, before the idle slices measure anything,
  // and after each slice of the build (run here, not from the main loop).
  store->messagesByThread["t1"].push_back(Message(25'000));
  const size_t reloads = pane->reloadCount;
  store->notify(store::ChatStore::Change::messages("t1"));
  store->flushChanges();
  ASSERT_EQ(pane->reloadCount, reloads + 1);
  EXPECT_LE(table().unmeasuredRows(), 1u);
  while (pane->buildsRows()) {
    pane->buildMoreRows(pane->rowBuildSlice);
    EXPECT_LE(table().unmeasuredRows(), 1u);
  }
  EXPECT_TRUE(pane->rows() == pane->buildRows());
  EXPECT_LE(pane->rowHeights.size(), ChatViewController::kHeightCacheLimit);
}

// The same when the chat's messages are replaced as a whole (rows gone in the
// middle and older ones in front, so no row keeps its distance from either
// end): the rows equal to shown ones keep their heights, and only the rows
// that are new get measured.
TEST_F(ScrollFixture, ALongChatReplacedKeepsTheHeightsOfItsEqualRows) {
  std::vector<model::ChatMessage> many;
  for (int i = 100; i < 25'000; ++i) many.push_back(Message(i));
  add(many, false);
  ASSERT_TRUE(RunUntil([&] { return !pane->buildsRows() && table().unmeasuredRows() == 0; }, std::chrono::minutes(5)));
  auto& messages = store->messagesByThread["t1"];
  messages.erase(messages.begin() + 12'000, messages.begin() + 12'010);
  std::vector<model::ChatMessage> older;
  for (int i = -50; i < 0; ++i) older.push_back(Message(i));
  messages.insert(messages.begin(), older.begin(), older.end());
  const std::unordered_set<Row> shown(pane->rows().begin(), pane->rows().end());
  const std::vector<Row> next = pane->buildRows();
  const size_t fresh = static_cast<size_t>(
      std::count_if(next.begin(), next.end(), [&](const Row& row) { return !shown.contains(row); }));
  ASSERT_GE(fresh, 50u);
  pane->shownThreadID.reset();  // a full build, as for a change the merge does not cover
  pane->reloadRows(false);
  while (pane->buildsRows()) pane->buildMoreRows(pane->rowBuildSlice);
  ASSERT_EQ(pane->rows(), next);
  EXPECT_LE(table().unmeasuredRows(), fresh);
  EXPECT_LE(pane->rowHeights.size(), ChatViewController::kHeightCacheLimit);
}

// The same while a message in the middle (or near the top) is read: the rows
// built around it, then in front and behind it, keep the heights of their
// equal rows shown, also across a change merged between two slices.
TEST_F(ScrollFixture, ALongChatReadInTheMiddleKeepsItsHeightsWhileBuiltInSlices) {
  std::vector<model::ChatMessage> many;
  for (int i = 100; i < 25'000; ++i) many.push_back(Message(i));
  add(many, false);
  for (const bool nearTop : {false, true}) {
    ASSERT_TRUE(RunUntil([&] { return !pane->buildsRows() && table().unmeasuredRows() == 0; }, std::chrono::minutes(5)));
    table().setOriginY(nearTop ? 3000 : table().contentHeight() / 2);
    Drain();
    ASSERT_FALSE(pane->followsBottom);
    auto& messages = store->messagesByThread["t1"];
    messages.erase(messages.begin() + 12'000, messages.begin() + 12'010);
    store->notify(store::ChatStore::Change::messages("t1"));
    store->flushChanges();
    ASSERT_TRUE(pane->buildsRows());
    EXPECT_LE(table().unmeasuredRows(), 2u);
    pane->buildMoreRows(pane->rowBuildSlice);
    EXPECT_LE(table().unmeasuredRows(), 2u);
    // A change the rows built take, between two slices: a message near the
    // one read goes.
    auto anchor = pane->scrollAnchor();
    ASSERT_TRUE(anchor);
    const auto read = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.id == anchor->messageID; });
    ASSERT_NE(read, messages.end());
    const size_t merged = pane->mergedReloadCount;
    store->removeLocalMessage(*(read + 20));
    store->flushChanges();
    ASSERT_EQ(pane->mergedReloadCount, merged + 1);
    const size_t unmeasured = table().unmeasuredRows();
    while (pane->buildsRows()) {
      pane->buildMoreRows(pane->rowBuildSlice);
      EXPECT_LE(table().unmeasuredRows(), unmeasured + 2) << (nearTop ? "near the top" : "in the middle");
    }
    EXPECT_TRUE(pane->rows() == pane->buildRows());
  }
}

// A page of older messages that the store brings in front of a long chat is
// merged into its rows: they equal a full build, only the page's rows are
// left to measure, and their heights are those a measurement gives.
TEST_F(ScrollFixture, APageInFrontOfALongChatMergesIntoItsRows) {
  std::vector<model::ChatMessage> many;
  for (int i = 100; i < 25'000; ++i) many.push_back(Message(i));
  add(many, false);
  ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }, std::chrono::minutes(5)));
  const size_t requests = pageRequests();
  table().setOriginY(0);
  Drain();
  ASSERT_EQ(pageRequests(), requests + 1);
  const size_t reloads = pane->reloadCount;
  const size_t merged = pane->mergedReloadCount;
  answer(Page(-50, 0, true));
  ASSERT_EQ(pane->reloadCount, reloads + 1);
  EXPECT_EQ(pane->mergedReloadCount, merged + 1);
  ASSERT_TRUE(pane->rows() == pane->buildRows());
  const size_t pageEnd = *pane->rowIndex(IDOf(1));  // the page's rows and the one after them
  EXPECT_LE(table().unmeasuredRows(), pageEnd);
  ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }, std::chrono::minutes(5)));
  const std::vector<Row> rows = pane->rows();
  pane->rowHeights.clear();  // measured anew below
  for (size_t i = 0; i < pageEnd + 10; ++i) EXPECT_EQ(table().measuredHeightOfRow(i), pane->height(rows[i])) << i;
}

// A change of the shown chat's messages from the core or from the store's
// own sends is merged into the rows shown: the rows equal a full build, and
// the rows that stayed keep their measured heights.
TEST_F(ScrollFixture, ChangesOfTheShownChatMergeIntoItsRows) {
  auto swap = [](std::string json, const std::string& from, const std::string& to) {
    json.replace(json.find(from), from.size(), to);
    return json;
  };
  auto edited = [&](int i, const std::string& from, const std::string& to) { return swap(MessageJSON(i), from, to); };
  // Message i as the account's message, with the pending ID, and as the core
  // echoes it before it goes out (at `at`, in ms).
  auto mine = [&](int i, const std::string& pendingID) {
    return swap(swap(MessageJSON(i), R"("senderID":"ann","isFromMe":false)", R"("senderID":"me","isFromMe":true)"),
                "\"isEdited\":false}", "\"isEdited\":false,\"pendingID\":\"" + pendingID + "\"}");
  };
  auto echo = [&](int i, const std::string& pendingID, int64_t at) {
    std::string json = swap(swap(mine(i, pendingID), IDOf(i), pendingID), "\"status\":\"sent\"", "\"status\":\"pending\"");
    const std::string time = std::to_string(kStart + static_cast<int64_t>(i) * 30'000);
    return swap(json, "\"timestamp\":" + time, "\"timestamp\":" + std::to_string(at));
  };
  auto event = [&](std::string name, std::string data) {
    return [this, name, data] {
      core->Event(name, data);
      Drain();
    };
  };
  struct Case {
    const char* what;
    std::function<void()> change;  // one reload or more
  };
  const std::vector<Case> cases = {
      {"a page in front", [&] {
         const size_t requests = pageRequests();
         table().setOriginY(0);
         Drain();
         ASSERT_EQ(pageRequests(), requests + 1);
         answer(Page(-50, 0, true));
       }},
      {"appended", event("message", MessageJSON(100))},
      {"in the middle", event("message", edited(50, IDOf(50), "mid"))},
      {"an edit", event("message", edited(60, "\"isEdited\":false", "\"isEdited\":true"))},
      {"an unsend", event("message", edited(70, "\"isUnsent\":false", "\"isUnsent\":true"))},
      {"a reaction", event("message", edited(80, "\"reactions\":[]", R"("reactions":[{"senderID":"bob","emoji":"x"}])"))},
      {"a removal", event("messageRemoved", R"({"threadID":"t1","messageID":")" + IDOf(90) + R"("})")},
      {"my message in place of its echo", [&] {
         event("message", echo(101, "pending:7", kStart + 101 * 30'000))();
         event("message", mine(101, "pending:7"))();
       }},
      {"a send the core refused", [&] {
         core->On("messages.send", [&](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
           core->Event("message", echo(102, "pending:8", env.nowMillis()));
           return platform::Fail("not connected");
         });
         auto send = store->send("message 102", {}, {}, "t1", std::nullopt);
         ASSERT_TRUE(RunUntil([&] { return send.Done(); }));
         Drain();
         ASSERT_EQ(store->messages("t1").back().status, model::ChatMessage::Status::failed);
       }},
      {"a failed message dropped", [&] {
         store->removeLocalMessage(store->messages("t1").back());
         Drain();
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }));
    const size_t reloads = pane->reloadCount;
    const size_t merged = pane->mergedReloadCount;
    const size_t shown = pane->rows().size();
    c.change();
    ASSERT_GT(pane->reloadCount, reloads) << c.what;
    EXPECT_EQ(pane->mergedReloadCount - merged, pane->reloadCount - reloads) << c.what << ": every reload merged";
    EXPECT_TRUE(pane->rows() == pane->buildRows()) << c.what;
    EXPECT_EQ(pane->readerPositionsShown, readerPositions(pane->rows())) << c.what;
    std::set<std::string> statuses;
    for (auto& [row, key] : statusKeys(pane->rows())) statuses.insert(key);
    EXPECT_EQ(pane->statusesShown, statuses) << c.what;
    ASSERT_TRUE(pane->keyCounts_) << c.what << ": counted at the first merge";
    EXPECT_TRUE(*pane->keyCounts_ == KeyCounts(pane->rows())) << c.what;
    EXPECT_LE(table().unmeasuredRows(), c.what == std::string("a page in front") ? 52u : 3u)
        << c.what << " (of " << shown << " rows)";
    // The table's places are the sums of the rows' heights, as a table built anew has them.
    ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }));
    double top = 0;
    for (size_t i = 0; i < pane->rows().size(); ++i) {
      ASSERT_EQ(table().rectOfRow(i).y, top) << c.what << ", row " << i;
      top += pane->height(pane->rows()[i]);
    }
    EXPECT_EQ(table().contentHeight(), top) << c.what;
  }
}

// After the rows are built anew their keys are counted a slice of rows per
// idle turn; a change merged meanwhile lets the counting go on when it lies
// past the rows counted, and starts it again otherwise. Either way the counts
// end equal to those of the rows shown.
TEST_F(ScrollFixture, TheRowsKeysAreCountedInSlicesAroundChanges) {
  auto swap = [](std::string json, const std::string& from, const std::string& to) {
    json.replace(json.find(from), from.size(), to);
    return json;
  };
  struct Case {
    const char* what;
    std::string event;
    bool goesOn;
  };
  const std::vector<Case> cases = {
      {"a message at the bottom", MessageJSON(150), true},
      {"an edit near the top", swap(MessageJSON(3), "\"isEdited\":false", "\"isEdited\":true"), false},
  };
  constexpr size_t kSlice = 16;
  pane->keyCountSlice = kSlice;
  int added = 100;
  for (const auto& c : cases) {
    // A change from outside: the rows are built anew and counting starts.
    store->messagesByThread["t1"].push_back(Message(added++));
    store->notify(store::ChatStore::Change::messages("t1"));
    store->flushChanges();
    ASSERT_FALSE(pane->keyCounts_) << c.what;
    const size_t slices = pane->keyCountSlices;
    ASSERT_TRUE(RunUntil([&] { return pane->keyCountSlices >= slices + 2; })) << c.what;
    ASSERT_FALSE(pane->keyCounts_) << c.what;
    const size_t counted = pane->counted_;
    const size_t reloads = pane->mergedReloadCount;
    const size_t before = pane->keyCountSlices;
    core->Event("message", c.event);
    Drain();
    ASSERT_TRUE(RunUntil([&] { return pane->keyCounts_.has_value(); })) << c.what;
    EXPECT_EQ(pane->mergedReloadCount, reloads + 1) << c.what;
    EXPECT_TRUE(*pane->keyCounts_ == KeyCounts(pane->rows())) << c.what;
    const size_t rows = pane->rows().size();
    const size_t left = c.goesOn ? rows - counted : rows;
    EXPECT_EQ(pane->keyCountSlices - before, (left + kSlice - 1) / kSlice) << c.what;
  }
}

// A long chat's rows built anew are built a slice of messages at a time: the
// rows of its last messages at the reload, the rest in front of them one
// slice per idle turn. What comes meanwhile: a change at the bottom merges
// into the rows built and the slices go on; a change from outside, a width
// change or another chat starts them anew; the view reaching the top of the
// rows built builds the rest at once; the pane going ends them; another day
// starts them anew at the next slice. Either way the rows end equal to a
// full build, with the heights a measurement gives.
TEST_F(ScrollFixture, ALongChatsRowsAreBuiltInSlicesAroundChanges) {
  enum class Slices { goOn, startAnew, once, none };
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    Slices after;
    bool merges = false;
  };
  // Slices of more rows than a few screens hold: the view at the bottom is
  // far from the top of the rows built.
  constexpr size_t kSlice = 60;
  makeLong(kSlice);
  store->conversationsByID["t2"] = store->conversationsByID["t1"];
  store->conversationsByID["t2"].id = "t2";
  store->messagesByThread["t2"] = {Message(0)};
  store->messagesByThread["t2"].front().threadID = "t2";
  const std::vector<Case> cases = {
      {"nothing", [] {}, Slices::goOn},
      {"a message at the bottom", [&] { core->Event("message", MessageJSON(500 + added++)); }, Slices::goOn, true},
      {"a change from outside", [&] { appendFromOutside(); }, Slices::startAnew},
      {"another day", [&] { env.advance(std::chrono::hours(24)); }, Slices::startAnew},
      {"a width change", [&] {
         window->set_default_size(450, 500);
         ASSERT_TRUE(RunUntil([&] { return window->get_width() == 450 && pane->rowHeightsWidth == pane->bubbleWidth(); }));
       }, Slices::startAnew},
      {"the view at the top of the rows built", [&] { table().setOriginY(0); }, Slices::once},
      {"another chat", [&] {
         pane->showThread("t2");
         ASSERT_TRUE(RunUntil([&] { return !pane->openingThread; }));
       }, Slices::none},
  };
  auto slicesFor = [&](size_t messages) { return (messages - kSlice + kSlice - 1) / kSlice; };
  for (const auto& c : cases) {
    if (pane->shownThreadID != "t1") {
      pane->showThread("t1");
      ASSERT_TRUE(RunUntil([&] { return !pane->openingThread; })) << c.what;
    }
    window->set_default_size(600, 500);
    ASSERT_TRUE(RunUntil([&] { return window->get_width() == 600 && !pane->buildsRows(); })) << c.what;
    table().setOriginY(std::numeric_limits<double>::infinity());
    ASSERT_TRUE(RunUntil([&] { return pane->followsBottom; })) << c.what;
    // A change from outside: the last slice's rows now, the rest to come.
    appendFromOutside();
    ASSERT_TRUE(pane->buildsRows()) << c.what;
    std::vector<Row> full = pane->buildRows();
    ASSERT_LT(pane->rows().size(), full.size()) << c.what;
    EXPECT_TRUE(std::equal(pane->rows().rbegin(), pane->rows().rend(), full.rbegin())) << c.what;
    const size_t messages = store->messagesByThread["t1"].size();
    const size_t start = pane->rowBuildSlices;
    ASSERT_TRUE(RunUntil([&] { return pane->rowBuildSlices >= start + 2; })) << c.what;
    ASSERT_TRUE(pane->buildsRows()) << c.what;
    const size_t merged = pane->mergedReloadCount;
    const size_t before = pane->rowBuildSlices;
    c.meanwhile();
    Drain();
    ASSERT_TRUE(RunUntil([&] { return !pane->buildsRows() && table().unmeasuredRows() == 0; })) << c.what;
    full = pane->buildRows();
    EXPECT_EQ(testing::Describe(pane->rows()), testing::Describe(full)) << c.what;
    EXPECT_TRUE(pane->rows() == full) << c.what;
    const size_t ran = pane->rowBuildSlices - before;
    switch (c.after) {
      case Slices::goOn:
        EXPECT_EQ(ran, slicesFor(messages) - (before - start)) << c.what;
        break;
      case Slices::startAnew:  // after those that ran before the change reached the pane
        EXPECT_GE(ran, slicesFor(store->messagesByThread["t1"].size())) << c.what;
        break;
      case Slices::once:
        EXPECT_EQ(ran, 1u) << c.what;
        break;
      case Slices::none:
        EXPECT_EQ(ran, 0u) << c.what;
        break;
    }
    if (c.merges) {
      EXPECT_EQ(pane->mergedReloadCount, merged + 1) << c.what;
    }
    ASSERT_TRUE(RunUntil([&] { return pane->keyCounts_.has_value(); })) << c.what;
    EXPECT_TRUE(*pane->keyCounts_ == KeyCounts(pane->rows())) << c.what;
    const std::vector<Row> rows = pane->rows();
    pane->rowHeights.clear();  // measured anew below
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(table().measuredHeightOfRow(i), pane->height(rows[i])) << c.what << " row " << i;
  }
  // The pane going ends the slices: nothing runs on it afterwards (a slice
  // run on the freed pane is what scripts/sanitize's build reports).
  pane->showThread("t1");
  ASSERT_TRUE(RunUntil([&] { return !pane->openingThread; }));
  appendFromOutside();
  ASSERT_TRUE(pane->buildsRows());
  ASSERT_NE(pane->buildingIdle_, 0u) << "a slice is waiting as the pane goes";
  stopPane();
  Drain();
}

// Rows built anew while a message in the middle of a long chat is read: the
// rows around it first, then those in front and behind in slices, the
// message staying in its place throughout; the view reaching the bottom of
// the rows built builds the rest at once.
TEST_F(ScrollFixture, ALongChatsRowsAroundTheMessageReadComeFirst) {
  constexpr size_t kSlice = 60;
  makeLong(kSlice);
  table().setOriginY(table().contentHeight() / 2);
  Drain();
  ASSERT_FALSE(pane->followsBottom);
  auto anchor = pane->scrollAnchor();
  ASSERT_TRUE(anchor);
  appendFromOutside();
  ASSERT_TRUE(pane->buildsRows());
  std::vector<Row> full = pane->buildRows();
  ASSERT_FALSE(std::equal(pane->rows().rbegin(), pane->rows().rend(), full.rbegin())) << "not the last rows";
  ASSERT_TRUE(std::search(full.begin(), full.end(), pane->rows().begin(), pane->rows().end()) != full.end());
  EXPECT_NEAR(topOf(anchor->messageID), anchor->offset, 0.5);
  const size_t start = pane->rowBuildSlices;
  ASSERT_TRUE(RunUntil([&] { return !pane->buildsRows() && table().unmeasuredRows() == 0; }));
  EXPECT_GE(pane->rowBuildSlices - start, 2u) << "in front and behind";
  EXPECT_TRUE(pane->rows() == pane->buildRows());
  EXPECT_NEAR(topOf(anchor->messageID), anchor->offset, 0.5);
  EXPECT_FALSE(pane->followsBottom);

  // Again, and the view goes down to the bottom of the rows built.
  anchor = pane->scrollAnchor();
  appendFromOutside();
  ASSERT_TRUE(pane->buildsRows());
  const size_t slices = pane->rowBuildSlices;
  table().setOriginY(table().contentHeight());
  Drain();
  EXPECT_FALSE(pane->buildsRows());
  EXPECT_LE(pane->rowBuildSlices - slices, 2u) << "the rest in front and behind, each at once";
  EXPECT_TRUE(pane->rows() == pane->buildRows());
}

// The rows a long chat showed before it was built anew go a slice of rows
// per idle turn, and those of each rebuild after them too: freeing tens of
// thousands of rows at once takes longer than a frame.
TEST_F(ScrollFixture, ALongChatsOldRowsAreFreedInSlices) {
  constexpr size_t kSlice = 60;
  makeLong(kSlice);
  auto slices = [](size_t rows) { return (rows + kSlice - 1) / kSlice; };
  // Built in slices, the rows shown carry their heights until the build
  // ends; then they go.
  const size_t carried = pane->rows().size();
  size_t start = pane->rowFreeSlices;
  appendFromOutside();
  ASSERT_TRUE(pane->buildsRows());
  ASSERT_TRUE(RunUntil([&] { return !pane->buildsRows() && pane->rowsToFree_.empty(); }));
  EXPECT_GE(pane->rowFreeSlices - start, slices(carried));
  EXPECT_TRUE(pane->rows() == pane->buildRows());
  // With no height to carry (another width), the rows shown go at the
  // reload, in slices too.
  const size_t shown = pane->rows().size();
  start = pane->rowFreeSlices;
  pane->rowHeightsWidth = 0;
  appendFromOutside();
  ASSERT_TRUE(pane->buildsRows());
  ASSERT_FALSE(pane->carried_);
  ASSERT_TRUE(RunUntil([&] { return !pane->buildsRows() && pane->rowsToFree_.empty(); }));
  EXPECT_GE(pane->rowFreeSlices - start, slices(shown));
  EXPECT_TRUE(pane->rows() == pane->buildRows());
}

// The reload that brings older messages in front happens with the message
// being read in its place: the new rows, now where the view's top was, are
// neither measured nor given views then (the idle slices measure them).
TEST_F(ScrollFixture, OlderRowsInFrontAreLeftToTheIdleMeasuring) {
  table().setOriginY(2000);
  auto anchor = pane->scrollAnchor();
  ASSERT_TRUE(anchor);
  auto& list = store->messagesByThread["t1"];
  std::vector<model::ChatMessage> older;
  for (int i = -50; i < 0; ++i) older.push_back(Message(i));
  list.insert(list.begin(), older.begin(), older.end());
  const size_t reloads = pane->reloadCount;
  store->notify(store::ChatStore::Change::messages("t1"));
  store->flushChanges();
  ASSERT_EQ(pane->reloadCount, reloads + 1);
  EXPECT_NEAR(topOf(anchor->messageID), anchor->offset, 0.5);
  for (int i = -50; i < 0; ++i) {
    const size_t row = *pane->rowIndex(IDOf(i));
    EXPECT_FALSE(table().measuredHeightOfRow(row)) << i;
    EXPECT_FALSE(table().viewAtRow(row, false)) << i;
  }
  ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }));
  EXPECT_NEAR(topOf(anchor->messageID), anchor->offset, 0.5);
}

// A reload measures only the rows in view: the rows of the screen above get
// their views in the first idle turn and their heights in the slices after
// it, and nothing on screen moves when they do.
TEST_F(ScrollFixture, AReloadMeasuresTheRowsInViewAndTheScreenAboveLater) {
  ASSERT_TRUE(pane->followsBottom);
  pane->rowHeights.clear();  // every height measured anew
  pane->reloadRows(true);
  const platform::ui::RowRange view = table().rowsInRect(table().visibleRect());
  ASSERT_GT(view.first, 0u);
  for (size_t i = view.first; i < view.end(); ++i) EXPECT_TRUE(table().measuredHeightOfRow(i)) << i;
  // The top of the screen above (rows measured while the view followed the
  // bottom may have ended up just above it).
  const auto visible = table().visibleRect();
  const size_t above = table().rowsInRect({0, visible.y - visible.height, visible.width, visible.height}).first;
  ASSERT_LT(above, view.first);
  EXPECT_FALSE(table().viewAtRow(above, false));
  ASSERT_TRUE(RunUntil([&] { return table().viewAtRow(above, false) != nullptr; }));
  EXPECT_FALSE(table().measuredHeightOfRow(above));
  auto anchor = pane->scrollAnchor();
  ASSERT_TRUE(anchor);
  const double estimated = table().contentHeight();
  ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }));
  ASSERT_NE(table().contentHeight(), estimated);  // the rows above turned out taller or shorter
  EXPECT_NEAR(topOf(anchor->messageID), anchor->offset, 0.5);
  EXPECT_EQ(table().originY(), pane->bottomOffset());
  EXPECT_TRUE(pane->followsBottom);
}

// Rows that stay at a reload keep the heights the table measured for them
// (rows line up from the bottom when older messages come in front, from the
// top when a newer one comes below); a row that changed takes the height
// cache's answer for its new content.
TEST_F(ScrollFixture, RowsThatStayKeepTheHeightsTheTableMeasured) {
  auto& messages = store->messagesByThread["t1"];
  struct Case {
    const char* what;
    std::function<void()> change;  // of the store's messages, before the change is announced
    std::string changed;           // the message whose row changes
  } cases[] = {
      {"older messages in front",
       [&] {
         std::vector<model::ChatMessage> older;
         for (int i = -50; i < 0; ++i) older.push_back(Message(i));
         messages.insert(messages.begin(), older.begin(), older.end());
       },
       ""},
      {"a newer message below", [&] { messages.push_back(Message(100)); }, ""},
      {"a message edited",
       [&] {
         for (auto& m : messages) {
           if (m.id == IDOf(60)) m.text = "edited";
         }
       },
       IDOf(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pane->rowHeights.clear();
    pane->reloadRows(true);
    ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }));
    std::map<std::string, std::pair<Row, double>> before;  // message ID → its row and measured height
    for (size_t i = 0; i < pane->rows().size(); ++i) {
      if (const auto* m = pane->rows()[i].as<Row::Message>()) {
        before.emplace(m->message.id, std::pair{pane->rows()[i], *table().measuredHeightOfRow(i)});
      }
    }
    // A height only the cache holds: a row that gets it was looked up there.
    constexpr double kCached = 3;
    for (auto& [row, h] : pane->rowHeights) h = kCached;
    c.change();
    if (!c.changed.empty()) {
      auto next = pane->buildRows();
      pane->rowHeights[next.at(*app::chat::rowIndex(next, c.changed))] = kCached;
    }
    store->notify(store::ChatStore::Change::messages("t1"));
    store->flushChanges();
    size_t kept = 0;
    for (size_t i = 0; i < pane->rows().size(); ++i) {
      const auto* m = pane->rows()[i].as<Row::Message>();
      if (!m) continue;
      if (m->message.id == c.changed) {
        EXPECT_EQ(table().measuredHeightOfRow(i), kCached);
        continue;
      }
      auto it = before.find(m->message.id);
      if (it == before.end() || it->second.first != pane->rows()[i]) continue;
      EXPECT_EQ(table().measuredHeightOfRow(i), it->second.second) << m->message.id;
      ++kept;
    }
    EXPECT_GE(kept, 90u);
  }
}

TEST_F(ScrollFixture, TheBottomIsFollowedOnlyFromTheBottom) {
  ASSERT_TRUE(pane->followsBottom);
  const size_t appeared = pane->appearCount;
  add({Message(100)}, false);
  EXPECT_EQ(table().originY(), pane->bottomOffset());
  EXPECT_EQ(pane->appearCount, appeared + 1);

  // Reading older messages: a new one neither moves the view nor animates.
  table().setOriginY(1000);
  add({Message(101)}, false);
  EXPECT_EQ(table().originY(), 1000);
  EXPECT_FALSE(pane->appearing.contains(IDOf(101)));
  EXPECT_EQ(pane->appearCount, appeared + 1);
}

TEST_F(ScrollFixture, AResizeKeepsTheBottomOnlyWhenFollowing) {
  auto clip = [&] { return table().visibleRect().height; };
  // The composer hidden and shown again changes the table's height.
  for (bool following : {true, false}) {
    const double shown = clip();
    pane->composeAccessory().set_visible(false);
    ASSERT_TRUE(RunUntil([&] { return clip() > shown; }));
    Drain();
    table().setOriginY(following ? pane->bottomOffset() : 800);
    Drain();
    const double before = table().originY();
    pane->composeAccessory().set_visible(true);
    ASSERT_TRUE(RunUntil([&] { return clip() == shown; }));
    Drain();
    if (following) {
      EXPECT_EQ(table().originY(), pane->bottomOffset());
      EXPECT_TRUE(pane->followsBottom);
    } else {
      EXPECT_EQ(table().originY(), before);
      EXPECT_FALSE(pane->followsBottom);
    }
  }
}

TEST_F(ScrollFixture, ScrollingNearTheTopPagesOlderMessages) {
  const size_t before = pageRequests();
  table().setOriginY(200);
  Drain();
  EXPECT_EQ(pageRequests(), before);
  table().setOriginY(199);
  Drain();
  EXPECT_EQ(pageRequests(), before + 1);
  table().setOriginY(0);  // a cycle is under way: nothing more
  Drain();
  EXPECT_EQ(pageRequests(), before + 1);

  // A page with news; the view is put back near the top: the next after 1 s.
  std::string page = Page(-50, 0, true);
  answer(page);
  table().setOriginY(0);
  Drain();
  env.advance(std::chrono::milliseconds(999));
  Drain();
  EXPECT_EQ(pageRequests(), before + 1);
  env.advance(std::chrono::milliseconds(1));
  Drain();
  EXPECT_EQ(pageRequests(), before + 2);

  // Three cycles without news, then nothing until the user scrolls.
  for (int cycle = 0; cycle < 3; ++cycle) {
    answer(Page(0, 0, true));
    table().setOriginY(0);
    env.advance(std::chrono::seconds(1));
    Drain();
  }
  EXPECT_EQ(pageRequests(), before + 4);
  EXPECT_EQ(pane->olderLoadsWithoutNews, 3);
  env.advance(std::chrono::seconds(10));
  Drain();
  EXPECT_EQ(pageRequests(), before + 4);
  table().setOriginY(1);
  Drain();
  EXPECT_EQ(pageRequests(), before + 5);
}

TEST_F(ScrollFixture, PagingAsksTheWebImporterWhereItHasEarlierHistory) {
  // Encrypted with earlier web history: the importer in the same run, and the store too.
  store->conversationsByID["t1"].isEncrypted = true;
  pane->lastConversation = store->conversation("t1");
  web.earlier.insert("t1");
  const size_t before = pageRequests();
  table().setOriginY(0);
  EXPECT_EQ(web.importedEarlier, (std::vector<std::string>{"t1"}));
  Drain();
  EXPECT_EQ(pageRequests(), before + 1);

  // The store's history ends: the repeated cycle is refused by the store,
  // and then the importer is asked.
  answer(Page(0, 0, false));
  web.earlier.clear();
  web.importedEarlier.clear();
  table().setOriginY(0);
  env.advance(std::chrono::seconds(1));
  Drain();
  EXPECT_EQ(pageRequests(), before + 1);
  EXPECT_EQ(web.importedEarlier, (std::vector<std::string>{"t1"}));
  env.advance(std::chrono::seconds(3));
  Drain();
  EXPECT_FALSE(pane->isLoadingOlder);

  // Search results: nothing.
  pane->searchResults = std::vector<model::ChatMessage>{};
  web.importedEarlier.clear();
  table().setOriginY(10);
  Drain();
  EXPECT_EQ(pageRequests(), before + 1);
  EXPECT_TRUE(web.importedEarlier.empty());
}

TEST_F(ScrollFixture, RevealLoadsPagesUntilTheMessageIsThereThenCentresAndSelectsIt) {
  const size_t before = pageRequests();
  const std::string target = IDOf(-480);  // ten pages back
  pane->reveal(target, true);
  EXPECT_FALSE(store->hasMoreHistoryByThread.contains("t1"));
  for (int page = 1; page <= 10; ++page) {
    ASSERT_EQ(pageRequests(), before + page) << "page " << page;
    answer(Page(-50 * page, -50 * (page - 1), true));
  }
  EXPECT_EQ(pageRequests(), before + 10);
  waitForScroll();
  EXPECT_FALSE(pane->pendingReveal);
  EXPECT_EQ(pane->selectedMessageIDs, (std::set<std::string>{target}));
  auto row = table().rectOfRow(*pane->rowIndex(target));
  EXPECT_NEAR(row.midY() - table().originY(), table().visibleRect().height / 2, 1);

  // Near the end: as low as the content allows.
  pane->reveal(IDOf(99), true);
  waitForScroll();
  EXPECT_EQ(table().originY(), pane->bottomOffset());
  EXPECT_EQ(pane->selectedMessageIDs, (std::set<std::string>{IDOf(99)}));
}

TEST_F(ScrollFixture, ARevealNeverFoundStaysPendingQuietly) {
  const size_t before = pageRequests();
  pane->reveal("nowhere", true);
  answer(Page(-50, 0, false));  // the start of the chat
  EXPECT_EQ(pageRequests(), before + 1);
  EXPECT_EQ(pane->pendingReveal, "nowhere");
  EXPECT_TRUE(pane->selectedMessageIDs.empty());
}

TEST_F(ScrollFixture, ARevealDuringTheOpeningLoadIsPlacedAfterIt) {
  store->messagesByThread.erase("t2");
  model::Conversation c = store->conversationsByID["t1"];
  c.id = "t2";
  store->conversationsByID["t2"] = c;
  pane->showThread("t2");
  pane->reveal(IDOf(5), true);
  EXPECT_TRUE(pane->openingThread);
  std::string page = Page(0, 60, true);
  for (size_t pos = 0; (pos = page.find("\"t1\"", pos)) != std::string::npos;) page.replace(pos, 4, "\"t2\"");
  answer(page);
  ASSERT_TRUE(RunUntil([&] { return !pane->openingThread; }));
  Drain();
  waitForScroll();
  EXPECT_FALSE(pane->pendingReveal);
  EXPECT_EQ(pane->selectedMessageIDs, (std::set<std::string>{IDOf(5)}));
  auto row = table().rectOfRow(*pane->rowIndex(IDOf(5)));
  EXPECT_GE(row.y, table().originY());
  EXPECT_LE(row.maxY(), table().originY() + table().visibleRect().height);
}

TEST_F(ScrollFixture, ScrollKeys) {
  const double page = keyPage(pane->scrollGeometry());
  table().setOriginY(1000);
  struct Case {
    const char* command;
    double want;
  } cases[] = {
      {"pageDown", 1000 + page},
      {"pageUp", 1000},
      {"top", 0},
      {"pageUp", 0},  // at the start: stays
      {"bottom", pane->bottomOffset()},
      {"pageDown", pane->bottomOffset()},  // at the end: stays
  };
  for (const auto& c : cases) {
    pane->scrollChat(c.command);
    waitForScroll();
    EXPECT_EQ(table().originY(), c.want) << c.command;
  }
}

TEST_F(ScrollFixture, EndInAShortChatStaysAtTheTop) {
  store->messagesByThread["t1"].resize(2);
  store->hasMoreHistoryByThread["t1"] = false;
  add({}, false);
  pane->scrollChat("bottom");
  waitForScroll();
  EXPECT_EQ(table().originY(), 0);
}

TEST_F(ScrollFixture, SelectionKeysAndClicks) {
  auto rowIDs = pane->messageRowIDs();
  ASSERT_GE(rowIDs.size(), 10u);
  // Ctrl+A with the table focused selects every message, anchored at the first.
  pane->focusTable();
  ASSERT_TRUE(RunUntil([&] { return table().has_focus(); }));
  EXPECT_TRUE(pane->handleSelectionKey(GDK_KEY_a, GDK_CONTROL_MASK));
  EXPECT_EQ(pane->selectedMessageIDs.size(), rowIDs.size());
  EXPECT_EQ(pane->selectionAnchor, rowIDs.front());
  // The visible cells are dimmed.
  auto cells = pane->visibleMessageCells();
  ASSERT_FALSE(cells.empty());
  for (auto& [row, cell] : cells) EXPECT_TRUE(cell->isMessageSelected && cell->isDimmed());

  EXPECT_FALSE(pane->handleSelectionKey(GDK_KEY_Escape, GDK_SHIFT_MASK));
  EXPECT_TRUE(pane->handleSelectionKey(GDK_KEY_Escape, 0));
  EXPECT_TRUE(pane->selectedMessageIDs.empty());
  for (auto& [row, cell] : pane->visibleMessageCells()) EXPECT_FALSE(cell->isMessageSelected || cell->isDimmed());

  // Down on the last message keeps it and brings it into view.
  table().setOriginY(0);
  pane->setSelection({rowIDs.back()}, rowIDs.back(), true);
  EXPECT_TRUE(pane->handleSelectionKey(GDK_KEY_Down, 0));
  EXPECT_EQ(pane->selectedMessageIDs, (std::set<std::string>{rowIDs.back()}));
  EXPECT_EQ(table().originY(), pane->bottomOffset());

  // A press on empty space clears; one in another window too; Shift keeps it.
  GtkWindow* w = window->gobj();
  input.notePress({w, 590, 5, 1, GDK_SHIFT_MASK});
  EXPECT_FALSE(pane->selectedMessageIDs.empty());
  input.notePress({w, 590, 5, 1, 0});
  EXPECT_TRUE(pane->selectedMessageIDs.empty());
  pane->setSelection({rowIDs.back()}, rowIDs.back(), true);
  Gtk::Window other;
  input.notePress({other.gobj(), 5, 5, 1, 0});
  EXPECT_TRUE(pane->selectedMessageIDs.empty());
  // A selection that does not watch clicks is not active: the keys leave it.
  pane->setSelection({rowIDs.back()}, rowIDs.back(), false);
  EXPECT_FALSE(pane->isSelectionActive());
  EXPECT_FALSE(pane->handleSelectionKey(GDK_KEY_Escape, 0));
  input.notePress({w, 590, 5, 1, 0});
  EXPECT_FALSE(pane->selectedMessageIDs.empty());
}

TEST_F(ScrollFixture, APressOnAMessageIsLeftToItsCell) {
  // The rows measured and the cells placed where the table's geometry has them.
  ASSERT_TRUE(RunUntil([&] {
    auto shown = pane->visibleMessageCells();
    if (table().unmeasuredRows() > 0 || shown.empty()) return false;
    auto [row, last] = shown.back();
    graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0), at;
    return gtk_widget_compute_point(GTK_WIDGET(last->gobj()), GTK_WIDGET(table().Gtk::Widget::gobj()), &origin, &at) &&
           std::abs(at.y + table().originY() - table().rectOfRow(row).y) < 0.5;
  }));
  auto cells = pane->visibleMessageCells();
  ASSERT_FALSE(cells.empty());
  auto* cell = cells.back().second;
  auto frame = cell->contentFrame();
  graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(frame.x + frame.width / 2),
                                            static_cast<float>(frame.y + frame.height / 2));
  graphene_point_t out;
  ASSERT_TRUE(gtk_widget_compute_point(GTK_WIDGET(cell->gobj()), GTK_WIDGET(window->gobj()), &in, &out));
  pane->setSelection({cell->message()->id}, cell->message()->id, true);
  input.notePress({window->gobj(), out.x, out.y, 1, 0});
  EXPECT_EQ(pane->selectedMessageIDs, (std::set<std::string>{cell->message()->id}));
  // The marquee's questions: the point is on a message, and a rectangle over it names it.
  graphene_point_t inTable;
  ASSERT_TRUE(gtk_widget_compute_point(GTK_WIDGET(cell->gobj()), GTK_WIDGET(table().Gtk::Widget::gobj()), &in,
                                       &inTable));
  EXPECT_TRUE(pane->hitsMessage({inTable.x, inTable.y + table().originY()}));
  Rect around{inTable.x - 1, inTable.y + table().originY() - 1, 2, 2};
  EXPECT_EQ(pane->messageIDs(around), (std::vector<std::string>{cell->message()->id}));
}

// The menu's labels, section by section ("-" between sections, "[custom]" for a custom item).
std::vector<std::string> Labels(const Glib::RefPtr<Gio::MenuModel>& model) {
  std::vector<std::string> out;
  for (int i = 0; i < model->get_n_items(); ++i) {
    auto section = model->get_item_link(i, Gio::MenuModel::Link::SECTION);
    if (!section) continue;
    if (!out.empty()) out.push_back("-");
    for (int j = 0; j < section->get_n_items(); ++j) {
      if (GVariant* custom = g_menu_model_get_item_attribute_value(section->gobj(), j, "custom", G_VARIANT_TYPE_STRING)) {
        g_variant_unref(custom);
        out.push_back("[custom]");
        continue;
      }
      GVariant* label = g_menu_model_get_item_attribute_value(section->gobj(), j, "label", G_VARIANT_TYPE_STRING);
      out.push_back(label ? g_variant_get_string(label, nullptr) : "?");
      if (label) g_variant_unref(label);
    }
  }
  return out;
}

TEST_F(ScrollFixture, RightClickMenus) {
  auto cells = pane->visibleMessageCells();
  ASSERT_GE(cells.size(), 3u);
  auto id = [&](size_t i) { return cells[cells.size() - 1 - i].second->message()->id; };
  auto& third = *cells[cells.size() - 3].second;
  // Outside a selection of two: that message alone, with its own menu (the
  // reaction strip comes from the sheets, which this pane has not got).
  pane->setSelection({id(0), id(1)}, id(0), true);
  auto frame = third.contentFrame();
  third.contextMenuAt(frame.x + frame.width / 2, frame.y + frame.height / 2);
  EXPECT_EQ(pane->selectedMessageIDs, (std::set<std::string>{id(2)}));
  ASSERT_NE(third.openMenu(), nullptr);
  EXPECT_EQ(Labels(third.openMenu()->get_menu_model()), (std::vector<std::string>{"Reply", "Pin Message", "Copy"}));

  // One of two selected: the selection's menu.
  pane->setSelection({id(0), id(1)}, id(0), true);
  auto& last = *cells.back().second;
  auto f = last.contentFrame();
  last.contextMenuAt(f.x + f.width / 2, f.y + f.height / 2);
  ASSERT_NE(last.openMenu(), nullptr);
  EXPECT_EQ(Labels(last.openMenu()->get_menu_model()), (std::vector<std::string>{"Copy", "Pin Messages"}));
  EXPECT_EQ(pane->selectedMessageIDs.size(), 2u);
  // Every item's action exists in the pane.
  for (const auto& name : ChatViewController::menuActionNames()) {
    EXPECT_TRUE(gtk_widget_activate_action_variant(GTK_WIDGET(last.gobj()), ("chat." + name).c_str(),
                                                   g_variant_new_strv(nullptr, 0)))
        << name;
  }
}

// ---- the gradient of own bubbles in a chat with two theme colours ----

// Far apart, so a gradient spread over the wrong place shows.
constexpr char kFirstThemeColour[] = "#ff0000";
constexpr char kLastThemeColour[] = "#0000ff";

// An own picture with a caption (the picture above its bubble), another's
// text, and own texts, in a chat with two theme colours; the picture's
// download is answered when the test says.
struct GradientFixture : ::testing::Test, testing::ScriptedPane {
  std::unique_ptr<Gtk::Paned> paned;
  AdwColorScheme scheme = ADW_COLOR_SCHEME_DEFAULT;

  void SetUp() override {
    ORVANE_WIDGET_TEST();
    scheme = adw_style_manager_get_color_scheme(adw_style_manager_get_default());
  }
  void TearDown() override {
    if (paned) gtk_paned_set_end_child(paned->gobj(), nullptr);
    stopPane();
    paned.reset();
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), scheme);
  }

  void open(AdwColorScheme look) {
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), look);
    std::vector<model::ChatMessage> messages;
    model::ChatMessage picture = testing::PaneMessage("p1", "me", 0);
    picture.text = "Back from the lake, look at this!";
    model::Attachment a;
    a.id = "a1";
    a.kind = model::Attachment::Kind::image;
    a.url = "https://media.example.test/lake.png";
    a.width = 320;
    a.height = 200;
    picture.attachments.push_back(a);
    messages.push_back(picture);
    // Longer than the pane is high: it follows the bottom as it changes size.
    for (int i = 1; i < 16; ++i) {
      messages.push_back(testing::PaneMessage("m" + std::to_string(i), i % 3 == 0 ? "ann" : "me", i));
      if (i % 4 == 0) messages.back().text = "a longer message that wraps onto a second line once the pane is narrow";
    }
    seedPaneChat("chat-gradient", std::move(messages), false, [](model::Conversation& c) {
      c.bubbleColors = std::vector<std::string>{kFirstThemeColour, kLastThemeColour};
    });
    // The picture's download ("media.download") stays unanswered until the test answers it.
    openPane(520);
    // The pane beside a sidebar, as in the main window.
    window->unset_child();
    paned = std::make_unique<Gtk::Paned>(Gtk::Orientation::HORIZONTAL);
    auto* sidebar = Gtk::make_managed<Gtk::Box>();
    sidebar->set_size_request(100, -1);
    paned->set_start_child(*sidebar);
    paned->set_end_child(pane->widget());
    paned->set_position(200);
    window->set_default_size(800, 520);
    window->set_child(*paned);
    drawn();
  }
  // Until the window has drawn what it shows now, and again once the work
  // that a change leaves for idle time (a reload at another bubble width,
  // rows measured away from the view) is done.
  void drawn() {
    for (int round = 0; round < 2; ++round) {
      Drain();
      bool done = false;
      platform::ui::AfterFrames(*window, 2, [&] { done = true; });
      ASSERT_TRUE(RunUntil([&] { return done; }));
    }
    ASSERT_TRUE(RunUntil([&] { return pane->tableView().unmeasuredRows() == 0; }));
  }
  // Whether every shown own bubble is filled, down its whole height, with
  // its part of the one gradient that spans the visible area: the first
  // theme colour at the table's top, the last at its bottom.
  void expectOwnBubblesFilled(const std::string& step) {
    const cells::Rgba first = cells::colorsFromHex(std::vector<std::string>{kFirstThemeColour})[0];
    const cells::Rgba last = cells::colorsFromHex(std::vector<std::string>{kLastThemeColour})[0];
    GtkWidget* table = GTK_WIDGET(pane->tableView().Gtk::Widget::gobj());
    const double height = gtk_widget_get_height(table);
    size_t checked = 0;
    for (auto& [row, cell] : pane->visibleMessageCells()) {
      if (!cell->message() || !cell->message()->isFromMe || !cell->bubble().get_visible()) continue;
      GtkWidget* bubble = GTK_WIDGET(cell->bubble().gobj());
      const graphene_rect_t b = testkit::BoundsIn(bubble, GTK_WIDGET(cell->gobj()));
      const double cellTop = testkit::BoundsIn(GTK_WIDGET(cell->gobj()), table).origin.y;
      if (b.size.height <= 0) continue;
      const testkit::Pixels p = testkit::RenderWidget(GTK_WIDGET(cell->gobj()), b);
      // The column 5 px inside the leading edge (inside the text's 12 px
      // inset), below and above the rounded corners, where it is on screen.
      int bad = 0, total = 0;
      std::string firstBad;
      for (double y = b.origin.y + 12; y < b.origin.y + b.size.height - 12; y += 1) {
        const double t = std::clamp((cellTop + y + 0.5) / height, 0.0, 1.0);
        if (cellTop + y < 0 || cellTop + y >= height) continue;
        const testkit::Pixel px = p.at(b.origin.x + 5, y);
        const double r = first.red + (last.red - first.red) * t, g = first.green + (last.green - first.green) * t,
                     bl = first.blue + (last.blue - first.blue) * t;
        ++total;
        if (px.alpha < 0.99 || std::abs(px.red - r) > 0.05 || std::abs(px.green - g) > 0.05 ||
            std::abs(px.blue - bl) > 0.05) {
          if (bad++ == 0) {
            firstBad = "at " + std::to_string(cellTop + y) + ": " + std::to_string(px.red) + "," +
                        std::to_string(px.green) + "," + std::to_string(px.blue) + "," + std::to_string(px.alpha) +
                        " for " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(bl);
          }
        }
      }
      EXPECT_EQ(bad, 0) << step << ": " << cell->message()->id << " (" << total << " rows) " << firstBad;
      ++checked;
    }
    EXPECT_GE(checked, 3u) << step;
  }
};

TEST_F(GradientFixture, OwnBubblesAreFilledAtEveryStep) {
  open(ADW_COLOR_SCHEME_FORCE_LIGHT);
  expectOwnBubblesFilled("shown");

  // The picture above the first caption arrives and is decoded.
  std::filesystem::path media = std::filesystem::path(core->DataDirectory()) / "media";
  std::filesystem::create_directories(media);
  const std::filesystem::path file = media / "lake.png";
  {
    std::vector<guchar> rgba(32 * 20 * 4, 200);
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkTexture* texture = gdk_memory_texture_new(32, 20, GDK_MEMORY_R8G8B8A8, bytes, 32 * 4);
    ASSERT_TRUE(gdk_texture_save_to_png(texture, file.c_str()));
    g_object_unref(texture);
    g_bytes_unref(bytes);
  }
  auto held = core->RequestsFor("media.download");
  ASSERT_FALSE(held.empty());
  core->Respond(held.back().id, R"({"path":")" + file.string() + R"("})");
  drawn();
  expectOwnBubblesFilled("picture decoded");

  // Another's message above the own ones grows by several lines (an edit arrives).
  for (auto& m : store->messagesByThread["t1"]) {
    if (m.id == "m9") m.text = "one\ntwo\nthree\nfour\nfive\nsix";
  }
  store->notify(store::ChatStore::Change::messages("t1"));
  store->flushChanges();
  drawn();
  expectOwnBubblesFilled("a message above grew");

  // A message arrives: the rows slide up to make room for it.
  store->messagesByThread["t1"].push_back(testing::PaneMessage("m16", "me", 16));
  store->notify(store::ChatStore::Change::messages("t1"));
  store->flushChanges();
  drawn();
  ASSERT_TRUE(RunUntil([&] {
    for (size_t row = 0; row < pane->tableView().numberOfRows(); ++row) {
      if (pane->tableView().slideOffset(row) != 0) return false;
    }
    return true;
  }));
  drawn();
  expectOwnBubblesFilled("a message arrived");

  paned->set_position(320);
  drawn();
  expectOwnBubblesFilled("sidebar moved");

  window->set_default_size(700, 360);
  ASSERT_TRUE(RunUntil([&] { return window->get_height() == 360; }));
  drawn();
  expectOwnBubblesFilled("window made smaller");

  window->set_default_size(900, 600);
  ASSERT_TRUE(RunUntil([&] { return window->get_height() == 600; }));
  drawn();
  expectOwnBubblesFilled("window made larger");
}

TEST_F(GradientFixture, OwnBubblesAreFilledInDarkAtStart) {
  open(ADW_COLOR_SCHEME_FORCE_DARK);
  expectOwnBubblesFilled("dark at start");
}

}  // namespace
}  // namespace app::chat
