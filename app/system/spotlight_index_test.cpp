#include "app/system/spotlight_index.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/scripted_core.h"
#include "app/model/events.h"
#include "app/model/json.h"
#include "app/model/params.h"
#include "app/store/scripted_store_test.h"
#include "app/system/png_thumbnail.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/timers.h"
#include "platform/sql/sql.h"
#include "search_provider/search_index.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::system {
namespace {

using std::chrono::milliseconds;

// The C++ wrappers of GDK's textures, without a display.
const bool kWrappers = (Gtk::init_gtkmm_internals(), true);

// The index in memory: what it holds, each call as a line, and calls made to fail.
struct MemoryIndexBackend : IndexBackend {
  std::map<std::string, ChatItem> items;
  std::map<std::string, MessageEntity> entities;
  std::vector<std::string> calls;
  std::set<std::string> failing;  // call names that fail (until erased)

  static std::string Joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  }
  Task<platform::Status> Outcome(const std::string& name, const std::string& line) {
    calls.push_back(line.empty() ? name : name + " " + line);
    if (failing.contains(name)) return Task<platform::Status>::Ready(platform::Fail(name + " refused"));
    return Task<platform::Status>::Ready(platform::Ok());
  }
  Task<platform::Status> deleteAllChatItems() override {
    auto t = Outcome("deleteAllChatItems", "");
    if (!failing.contains("deleteAllChatItems")) items.clear();
    return t;
  }
  Task<platform::Status> indexItems(std::vector<ChatItem> list) override {
    std::vector<std::string> ids;
    for (const auto& i : list) ids.push_back(i.threadID);
    auto t = Outcome("indexItems", Joined(ids));
    if (!failing.contains("indexItems")) {
      for (auto& i : list) items[i.threadID] = std::move(i);
    }
    return t;
  }
  Task<platform::Status> deleteItems(std::vector<std::string> ids) override {
    auto t = Outcome("deleteItems", Joined(ids));
    if (!failing.contains("deleteItems")) {
      for (const auto& id : ids) items.erase(id);
    }
    return t;
  }
  Task<platform::Status> deleteAllEntities() override {
    auto t = Outcome("deleteAllEntities", "");
    if (!failing.contains("deleteAllEntities")) entities.clear();
    return t;
  }
  Task<platform::Status> indexEntities(std::vector<MessageEntity> list) override {
    auto t = Outcome("indexEntities", std::to_string(list.size()));
    if (!failing.contains("indexEntities")) {
      for (auto& e : list) entities[e.id] = std::move(e);
    }
    return t;
  }
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
};

Glib::RefPtr<Gdk::Texture> Picture(int width, int height) {
  std::string rgba(static_cast<size_t>(width) * height * 4, '\x80');
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkTexture* t = gdk_memory_texture_new(width, height, GDK_MEMORY_R8G8B8A8, bytes, static_cast<gsize>(width) * 4);
  g_bytes_unref(bytes);
  return Glib::wrap(t);
}

model::Conversation Chat(std::string id, std::string name, int64_t lastActivity,
                         std::optional<std::string> avatar = std::nullopt) {
  model::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.lastActivity = lastActivity;
  c.avatarURL = std::move(avatar);
  model::Participant p;
  p.id = "u-" + c.id;
  p.name = "Person " + c.id;
  c.participants = {p};
  return c;
}

model::ChatMessage Message(std::string thread, std::string id, std::string text, int64_t timestamp,
                           bool unsent = false) {
  model::ChatMessage m;
  m.id = std::move(id);
  m.threadID = std::move(thread);
  m.senderID = "u-" + m.threadID;
  m.text = std::move(text);
  m.timestamp = timestamp;
  m.isUnsent = unsent;
  return m;
}

// The fake environment, with a monotonic clock that can move `tick` µs at
// each reading (so every slice of the index's work runs out of time after a
// few chats), and the idle calls of the slices' low priority that are armed.
struct SliceEnv : platform::mainloop::FakeEnv {
  int64_t tick = 0;
  int64_t ticked = 0;
  std::set<Id> lowIdles;  // armed, not yet run or cancelled
  size_t lowIdlesMade = 0;

  int64_t monotonic() override { return FakeEnv::monotonic() + (ticked += tick); }
  Id idle(int priority, std::function<void()> fn) override {
    if (priority != G_PRIORITY_LOW) return FakeEnv::idle(priority, std::move(fn));
    auto self = std::make_shared<Id>(0);
    Id id = FakeEnv::idle(priority, [this, self, fn = std::move(fn)] {
      lowIdles.erase(*self);
      fn();
    });
    *self = id;
    lowIdles.insert(id);
    ++lowIdlesMade;
    return id;
  }
  void cancel(Id id) override {
    lowIdles.erase(id);
    FakeEnv::cancel(id);
  }
};

struct SpotlightFixture : ::testing::Test, store::ScriptedChatStore {
  testkit::TempDir dir{"spotlight"};
  SliceEnv env;
  MemoryIndexBackend backend;
  std::map<std::string, Glib::RefPtr<Gdk::Texture>> memory;  // the image cache's memory tier, by URL
  std::vector<std::string> logged;
  std::map<std::string, std::vector<model::ChatMessage>> stored;  // what "messages.stored" answers
  bool answerStored = true;
  std::unique_ptr<SpotlightIndex> index;

  void SetUp() override {
    StartScriptedStore({dir.path(), {}, {}, &env});
    core->On("messages.stored", [this](const bridge::ScriptedCore::Sent& sent) -> platform::Result<std::string> {
      auto params = model::Decode<model::StoredMessagesParams>(sent.params).value();
      model::MessageBatch batch;
      AddNewest(batch, params.threadID, params.limit);
      return model::Encode(batch);
    });
    core->On("messages.storedMany", [this](const bridge::ScriptedCore::Sent& sent) -> platform::Result<std::string> {
      auto params = model::Decode<model::StoredManyMessagesParams>(sent.params).value();
      model::MessageBatch batch;
      for (const auto& id : params.threadIDs) AddNewest(batch, id, params.limit);
      return model::Encode(batch);
    });
    index = MakeIndex(backend);
  }
  std::unique_ptr<SpotlightIndex> MakeIndex(IndexBackend& to) {
    return std::make_unique<SpotlightIndex>(env, SpotlightIndex::Options{
        store.get(), &to,
        [this](const std::string& url) {
          auto it = memory.find(url);
          return it == memory.end() ? Glib::RefPtr<Gdk::Texture>() : it->second;
        },
        [this](std::string_view line) { logged.emplace_back(line); }});
  }
  void TearDown() override {
    index.reset();
    StopScriptedStore();
  }
  // The newest `limit` of what is stored for the thread, oldest first.
  void AddNewest(model::MessageBatch& batch, const std::string& threadID, int64_t limit) {
    auto it = stored.find(threadID);
    if (it == stored.end()) return;
    auto& all = it->second;
    size_t from = all.size() > static_cast<size_t>(limit) ? all.size() - static_cast<size_t>(limit) : 0;
    batch.messages.insert(batch.messages.end(), all.begin() + static_cast<ptrdiff_t>(from), all.end());
  }

  // Lets the debounced run start and finish (fetched messages are decoded
  // on a thread of the index's own).
  void Run(milliseconds wait = SpotlightIndex::kRefreshDelay) {
    env.advance(wait);
    testkit::Drain();
    EXPECT_TRUE(testkit::RunUntil([&] { return index->runsUnderWay() == 0; }));
  }
  // The fetches in the order sent, as "thread limit" ("messages.stored") and
  // "thread,thread… limit" ("messages.storedMany").
  std::vector<std::string> Fetches() {
    std::vector<std::string> out;
    for (const auto& r : core->Requests()) {
      if (r.method == "messages.stored") {
        auto params = model::Decode<model::StoredMessagesParams>(r.params).value();
        out.push_back(params.threadID + " " + std::to_string(params.limit));
      } else if (r.method == "messages.storedMany") {
        auto params = model::Decode<model::StoredManyMessagesParams>(r.params).value();
        std::string ids;
        for (const auto& id : params.threadIDs) ids += (ids.empty() ? "" : ",") + id;
        out.push_back(ids + " " + std::to_string(params.limit));
      }
    }
    return out;
  }
  size_t fetchesSeen = 0;
  std::vector<std::string> NewFetches() {
    auto all = Fetches();
    std::vector<std::string> out(all.begin() + static_cast<ptrdiff_t>(fetchesSeen), all.end());
    fetchesSeen = all.size();
    return out;
  }
};

using Calls = std::vector<std::string>;

TEST_F(SpotlightFixture, ChatItemsFollowTheChatList) {
  UpdateChat(Chat("t1", "Elena", 3000, "https://pics.example/elena.png"));
  UpdateChat(Chat("t2", "", 2000));
  UpdateChat(Chat("t3", "Marco", 1000));
  index->start();
  index->start();  // subscribes once
  Run(milliseconds(1999));
  EXPECT_TRUE(backend.calls.empty());
  Run(milliseconds(1));
  // The first run empties the chat items once; the unnamed chat never gets one.
  EXPECT_EQ(backend.Take(), (Calls{"deleteAllChatItems", "indexItems t1,t3", "deleteAllEntities"}));
  EXPECT_EQ(index->indexed(), (std::map<std::string, std::string>{{"t1", "Elena|false"}, {"t3", "Marco|false"}}));
  EXPECT_FALSE(backend.items["t1"].thumbnail);
  EXPECT_EQ(backend.items["t1"].lastActivity, 3000);

  // The picture reaches the memory tier: indexed again, with a thumbnail.
  memory["https://pics.example/elena.png"] = Picture(64, 64);
  TouchChats();
  Run();
  EXPECT_EQ(backend.Take(), Calls{"indexItems t1"});
  ASSERT_TRUE(backend.items["t1"].thumbnail);
  EXPECT_EQ(backend.items["t1"].thumbnail->substr(1, 3), "PNG");

  // A rename: indexed again; a name that becomes empty: deleted.
  UpdateChat(Chat("t3", "Marco Rossi", 1000));
  Run();
  EXPECT_EQ(backend.Take(), Calls{"indexItems t3"});
  EXPECT_EQ(backend.items["t3"].name, "Marco Rossi");
  UpdateChat(Chat("t3", "", 1000));
  Run();
  EXPECT_EQ(backend.Take(), Calls{"deleteItems t3"});
  EXPECT_FALSE(backend.items.contains("t3"));

  // Two changes 1 s apart: one run, 2 s after the second.
  UpdateChat(Chat("t2", "Nadia", 2500));
  Run(milliseconds(1000));
  UpdateChat(Chat("t3", "Luca", 1500));
  Run(milliseconds(1999));
  EXPECT_TRUE(backend.calls.empty());
  Run(milliseconds(1));
  EXPECT_EQ(backend.Take(), Calls{"indexItems t2,t3"});
  EXPECT_TRUE(logged.empty());
}

TEST_F(SpotlightFixture, FailedChatWritesAreTriedAgain) {
  UpdateChat(Chat("t1", "Elena", 3000));
  UpdateChat(Chat("t2", "Marco", 2000));
  backend.failing = {"deleteAllChatItems"};
  index->start();
  Run();
  EXPECT_EQ(backend.Take(), Calls{"deleteAllChatItems"});
  EXPECT_EQ(logged, Calls{"Spotlight: indexing failed: deleteAllChatItems refused"});

  backend.failing = {"indexItems"};
  TouchChats();
  Run();
  EXPECT_EQ(backend.Take(), (Calls{"deleteAllChatItems", "indexItems t1,t2"}));
  backend.failing.clear();
  TouchChats();
  Run();
  EXPECT_EQ(backend.Take(), (Calls{"indexItems t1,t2", "deleteAllEntities"}));

  backend.failing = {"deleteItems"};
  UpdateChat(Chat("t2", "", 2000));
  Run();
  EXPECT_EQ(backend.Take(), Calls{"deleteItems t2"});
  backend.failing.clear();
  TouchChats();
  Run();
  EXPECT_EQ(backend.Take(), Calls{"deleteItems t2"});
  EXPECT_EQ(backend.items.size(), 1u);
}

TEST_F(SpotlightFixture, MessagesAreFetchedPastTheirMarks) {
  UpdateChat(Chat("t1", "Elena", 5000));
  UpdateChat(Chat("t2", "Marco", 0));  // no activity, no mark: never fetched
  UpdateChat(Chat("t3", "Nadia", 4000));
  stored["t1"] = {Message("t1", "m1", "hello", 1000), Message("t1", "m2", "", 2000),
                  Message("t1", "m3", "gone", 3000, true), Message("t1", "m4", "see you", 5000)};
  // t3's answer is empty: its mark stays, and it is fetched with 2000 again.
  index->start();
  Run();
  EXPECT_EQ(NewFetches(), (Calls{"t1,t3 2000"}));
  EXPECT_EQ(backend.Take(), (Calls{"deleteAllChatItems", "indexItems t1,t3,t2", "deleteAllEntities", "indexEntities 2"}));
  EXPECT_TRUE(backend.entities.contains("t1|m1"));
  EXPECT_TRUE(backend.entities.contains("t1|m4"));
  EXPECT_EQ(backend.entities["t1|m4"].conversation.displayName, "Elena");
  // Unsent and empty messages are left out, but the mark still moves past them.
  EXPECT_EQ(index->indexedUpTo(), (std::map<std::string, int64_t>{{"t1", 5000}}));

  // Not newer than its mark: not fetched. Newer: fetched with 50, only newer messages indexed.
  stored["t1"].push_back(Message("t1", "m5", "new one", 6000));
  stored["t3"] = {Message("t3", "n1", "hi", 4000)};
  TouchChats();
  Run();
  EXPECT_EQ(NewFetches(), Calls{"t3 2000"});
  UpdateChat(Chat("t1", "Elena", 6000));
  Run();
  EXPECT_EQ(NewFetches(), Calls{"t1 50"});
  EXPECT_EQ(backend.Take(), (Calls{"indexEntities 1", "indexEntities 1"}));
  EXPECT_TRUE(backend.entities.contains("t1|m5"));
  EXPECT_EQ(index->indexedUpTo(), (std::map<std::string, int64_t>{{"t1", 6000}, {"t3", 4000}}));
}

TEST_F(SpotlightFixture, MessagesGoInBatchesOfFiveHundred) {
  // `count` messages, the last at the chat's last activity.
  auto add = [&](const std::string& id, int64_t lastActivity, int count) {
    UpdateChat(Chat(id, "Chat " + id, lastActivity));
    for (int i = 0; i < count; ++i) {
      stored[id].push_back(Message(id, "m" + std::to_string(i), "text", lastActivity - count + 1 + i));
    }
  };
  add("t0", 10'000, 200);
  add("t1", 9'000, 200);
  add("t2", 8'000, 150);
  index->start();
  Run();
  // 200, then 400, then 550 pending: one batch once 500 are reached.
  EXPECT_EQ(backend.Take().back(), "indexEntities 550");
  add("t3", 7'000, 300);
  add("t4", 6'000, 300);
  add("t5", 5'000, 300);
  Run();
  EXPECT_EQ(backend.Take(), (Calls{"indexItems t3,t4,t5", "indexEntities 600", "indexEntities 300"}));
  EXPECT_EQ(backend.entities.size(), 1450u);
}

// Chats fetched for the first time are asked for a group at a time, in the
// list's order; what is indexed is what one request per chat gave.
TEST_F(SpotlightFixture, FirstFetchesGoInGroupsOfChats) {
  const size_t chats = SpotlightIndex::kFirstFetchGroup * 2 + 3;
  std::set<std::string> expected;
  std::map<std::string, int64_t> marks;
  for (size_t i = 0; i < chats; ++i) {
    std::string id = "t" + std::to_string(1000 + i);
    int64_t last = 100'000 - static_cast<int64_t>(i) * 10;
    UpdateChat(Chat(id, "Chat " + id, i == 5 ? 0 : last));  // no activity: never fetched
    if (i == 5) continue;
    if (i % 7 == 3) continue;  // nothing stored: no mark
    stored[id] = {Message(id, "a", "first", last - 2), Message(id, "b", "", last - 1),
                  Message(id, "c", "last", last)};
    expected.insert(id + "|a");
    expected.insert(id + "|c");
    marks[id] = last;
  }
  index->start();
  Run();
  auto fetches = NewFetches();
  ASSERT_EQ(fetches.size(), 3u);
  auto idsOf = [](const std::string& line) {
    std::vector<std::string> ids;
    std::string list = line.substr(0, line.find(' '));
    for (size_t at = 0; at <= list.size();) {
      size_t comma = std::min(list.find(',', at), list.size());
      ids.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    return ids;
  };
  std::vector<std::string> asked;
  for (const auto& f : fetches) {
    EXPECT_TRUE(f.ends_with(" 2000")) << f;
    auto ids = idsOf(f);
    EXPECT_LE(ids.size(), SpotlightIndex::kFirstFetchGroup);
    asked.insert(asked.end(), ids.begin(), ids.end());
  }
  std::vector<std::string> inOrder;
  for (size_t i = 0; i < chats; ++i) {
    if (i != 5) inOrder.push_back("t" + std::to_string(1000 + i));
  }
  EXPECT_EQ(asked, inOrder);
  std::set<std::string> indexed;
  for (const auto& [id, e] : backend.entities) indexed.insert(id);
  EXPECT_EQ(indexed, expected);
  EXPECT_EQ(index->indexedUpTo(), marks);

  // Later fetches stay one chat at a time, with the later limit; the chats
  // still without a mark are asked for again, together.
  stored["t1000"].push_back(Message("t1000", "d", "newer", 100'001));
  UpdateChat(Chat("t1000", "Chat t1000", 100'001));
  Run();
  std::string unmarked;
  for (size_t i = 3; i < chats; i += 7) unmarked += (unmarked.empty() ? "t" : ",t") + std::to_string(1000 + i);
  EXPECT_EQ(NewFetches(), (Calls{"t1000 50", unmarked + " 2000"}));
  EXPECT_TRUE(backend.entities.contains("t1000|d"));
}

TEST_F(SpotlightFixture, ClearForgetsWithoutEmptyingTwice) {
  UpdateChat(Chat("t1", "Elena", 5000));
  stored["t1"] = {Message("t1", "m1", "hello", 5000)};
  index->start();
  Run();
  backend.Take();
  NewFetches();
  index->clear();
  testkit::Drain();
  EXPECT_EQ(backend.Take(), (Calls{"deleteAllChatItems", "deleteAllEntities"}));
  EXPECT_TRUE(index->indexed().empty());
  EXPECT_TRUE(index->indexedUpTo().empty());
  TouchChats();
  Run();
  EXPECT_EQ(backend.Take(), (Calls{"indexItems t1", "indexEntities 1"}));
  EXPECT_EQ(NewFetches(), Calls{"t1 2000"});
  EXPECT_TRUE(logged.empty());

  // A failed emptying is logged with its own line.
  backend.failing = {"deleteAllChatItems"};
  index->clear();
  testkit::Drain();
  EXPECT_EQ(logged, Calls{"Spotlight: couldn't clear the index: deleteAllChatItems refused"});
}

TEST_F(SpotlightFixture, ClearDropsTheWaitingRunAndStopsTheRunningOne) {
  UpdateChat(Chat("t1", "Elena", 5000));
  UpdateChat(Chat("t2", "Marco", 4000));
  stored["t2"] = {Message("t2", "m1", "hello", 4000)};
  index->start();
  Run(milliseconds(1000));
  index->clear();  // the waiting run is dropped
  Run(milliseconds(5000));
  EXPECT_EQ(backend.Take(), (Calls{"deleteAllChatItems", "deleteAllEntities"}));

  // A run waiting for the core when clear() comes writes nothing after it.
  core->On("messages.storedMany", nullptr);
  TouchChats();
  env.advance(SpotlightIndex::kRefreshDelay);
  ASSERT_TRUE(testkit::RunUntil([&] { return core->RequestsFor("messages.storedMany").size() == 1; }));
  EXPECT_EQ(backend.Take(), (Calls{"deleteAllChatItems", "indexItems t1,t2", "deleteAllEntities"}));
  auto waiting = core->RequestsFor("messages.storedMany");
  ASSERT_EQ(waiting.size(), 1u);
  index->clear();
  testkit::Drain();
  EXPECT_EQ(backend.Take(), (Calls{"deleteAllChatItems", "deleteAllEntities"}));
  model::MessageBatch batch;
  batch.messages = {Message("t1", "m9", "late", 5000)};
  core->Respond(waiting[0].id, model::Encode(batch).value());
  testkit::Drain();
  ASSERT_TRUE(testkit::RunUntil([&] { return index->runsUnderWay() == 0; }));
  EXPECT_TRUE(backend.calls.empty());
  EXPECT_EQ(core->RequestsFor("messages.storedMany").size(), 1u);  // no further fetch
  EXPECT_TRUE(core->RequestsFor("messages.stored").empty());
  EXPECT_TRUE(index->indexedUpTo().empty());
}

TEST_F(SpotlightFixture, AFailedBatchIsFetchedAgain) {
  UpdateChat(Chat("t1", "Elena", 5000));
  UpdateChat(Chat("t2", "Marco", 4000));
  stored["t1"] = {Message("t1", "m1", "hello", 5000)};
  stored["t2"] = {Message("t2", "m2", "ciao", 4000)};
  backend.failing = {"indexEntities"};
  index->start();
  Run();
  EXPECT_EQ(NewFetches(), (Calls{"t1,t2 2000"}));
  EXPECT_TRUE(index->indexedUpTo().empty());
  EXPECT_EQ(logged, Calls{"Spotlight: indexing failed: indexEntities refused"});
  backend.failing.clear();
  TouchChats();
  Run();
  EXPECT_EQ(NewFetches(), (Calls{"t1,t2 2000"}));
  EXPECT_EQ(backend.entities.size(), 2u);
  EXPECT_EQ(index->indexedUpTo(), (std::map<std::string, int64_t>{{"t1", 5000}, {"t2", 4000}}));
}

// A chat's picture is drawn and encoded on the index's own thread: the run
// has not reached its write when the turn that began it ends.
TEST_F(SpotlightFixture, PicturesAreEncodedOffTheMainThread) {
  UpdateChat(Chat("t1", "Elena", 3000, "https://pics.example/elena.png"));
  memory["https://pics.example/elena.png"] = Picture(64, 64);
  index->start();
  env.advance(SpotlightIndex::kRefreshDelay);
  EXPECT_EQ(backend.calls, Calls{"deleteAllChatItems"}) << "encoded on the main thread";
  ASSERT_TRUE(testkit::RunUntil([&] { return index->runsUnderWay() == 0; }));
  EXPECT_EQ(backend.Take(), (Calls{"deleteAllChatItems", "indexItems t1", "deleteAllEntities"}));
  ASSERT_TRUE(backend.items["t1"].thumbnail);
  EXPECT_EQ(backend.items["t1"].thumbnail, pngThumbnail(memory["https://pics.example/elena.png"]));
}

// A refresh whose slices run out of time every few chats writes the same
// calls, items and messages as one that builds every item in one turn.
TEST_F(SpotlightFixture, ASlicedRefreshWritesWhatOneTurnWrites) {
  for (int i = 0; i < 40; ++i) {
    const std::string id = "t" + std::to_string(100 + i);
    std::optional<std::string> avatar;
    if (i % 4 == 0) avatar = "https://pics.example/" + id + ".png";
    if (i % 11 == 5) avatar = "not a URL";
    if (i % 8 == 0) memory[*avatar] = Picture(24, 16);
    const int64_t last = i % 13 == 4 ? 0 : 100'000 - i * 100;
    UpdateChat(Chat(id, i % 7 == 3 ? "" : "Chat " + id, last, avatar));
    if (i % 3 != 2 && last > 0) {
      stored[id] = {Message(id, "a", "hello " + id, last - 50), Message(id, "b", "", last - 20),
                    Message(id, "c", "gone", last - 10, true), Message(id, "d", "bye " + id, last)};
    }
  }
  index->start();
  Run();  // the clock stands still: one slice
  EXPECT_EQ(env.lowIdlesMade, 0u);

  MemoryIndexBackend slicedBackend;
  auto sliced = MakeIndex(slicedBackend);
  env.tick = 1000;  // 1 ms a reading: a slice of three chats
  sliced->start();
  env.advance(SpotlightIndex::kRefreshDelay);
  ASSERT_TRUE(testkit::RunUntil([&] { return sliced->runsUnderWay() == 0; }));
  EXPECT_GE(env.lowIdlesMade, 10u);
  EXPECT_EQ(slicedBackend.calls, backend.calls);
  EXPECT_EQ(slicedBackend.items, backend.items);
  EXPECT_EQ(slicedBackend.entities, backend.entities);
  EXPECT_EQ(sliced->indexed(), index->indexed());
  EXPECT_EQ(sliced->indexedUpTo(), index->indexedUpTo());
  EXPECT_FALSE(backend.entities.empty());
  EXPECT_TRUE(logged.empty());
}

// The index going during a refresh takes back the idle call of its next
// slice: nothing of the run stays armed, and nothing more is written.
TEST_F(SpotlightFixture, ARefreshCutShortByTheIndexGoingLeavesNothingArmed) {
  for (int i = 0; i < 30; ++i) UpdateChat(Chat("t" + std::to_string(100 + i), "Chat", 10'000 - i));
  env.tick = 1000;
  index->start();
  env.advance(SpotlightIndex::kRefreshDelay);
  ASSERT_TRUE(testkit::RunUntil([&] { return env.lowIdles.size() == 1; }));
  ASSERT_EQ(index->runsUnderWay(), 1u);
  index.reset();
  EXPECT_TRUE(env.lowIdles.empty());
  testkit::Drain();
  EXPECT_EQ(backend.Take(), Calls{"deleteAllChatItems"});
  EXPECT_TRUE(core->RequestsFor("messages.storedMany").empty());
}

// A chat removed between two slices moves the later chats up: the one that
// slips past the next slice unseen is not taken for removed, and the removed
// one, seen before it went, goes in the run its removal schedules.
TEST_F(SpotlightFixture, AChatSkippedAsTheListMovedStaysIndexed) {
  for (int i = 0; i < 30; ++i) UpdateChat(Chat("t" + std::to_string(100 + i), "Chat", 10'000 - i));
  index->start();
  Run();
  backend.Take();

  env.tick = 1000;  // slices of three chats
  TouchChats();
  env.advance(SpotlightIndex::kRefreshDelay);
  ASSERT_TRUE(testkit::RunUntil([&] { return env.lowIdles.size() == 1; }));
  store->handleEvent("threadRemoved", bridge::ScriptedCore::EventText(
                                          "threadRemoved", model::Encode(model::ThreadRemovedEvent{"t100"}).value()));
  ASSERT_TRUE(testkit::RunUntil([&] { return store->conversations.find("t100") == nullptr; }));
  ASSERT_EQ(env.lowIdles.size(), 1u);  // the removal came between two slices
  ASSERT_TRUE(testkit::RunUntil([&] { return index->runsUnderWay() == 0; }));
  EXPECT_TRUE(backend.Take().empty());
  EXPECT_TRUE(index->indexed().contains("t103"));  // the chat the second slice slipped past
  Run();  // the run the removal scheduled
  EXPECT_EQ(backend.Take(), Calls{"deleteItems t100"});
  EXPECT_EQ(backend.items.size(), 29u);
  EXPECT_TRUE(backend.items.contains("t103"));
}

// The index file is written on the backend's own thread: a call made while
// another connection holds the file's write lock returns at once, unfinished,
// and its write lands once the lock is let go.
TEST(SqliteIndexBackend, WritesLeaveTheMainThreadAndLandInOrder) {
  testkit::TempDir dir{"spotlight-backend"};
  const auto file = dir.path() / search_provider::kIndexFileName;
  SqliteIndexBackend backend(file);
  auto created = backend.deleteAllChatItems();
  ASSERT_TRUE(testkit::RunUntil([&] { return created.Done(); }));
  ASSERT_TRUE(created.Get());

  auto other = platform::sql::Database::Open(file.string());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
  auto chats = backend.indexItems({{"t1", "Elena", 5000, std::nullopt}, {"t2", "Marco", 4000, std::nullopt}});
  auto removed = backend.deleteItems({"t2"});
  MessageEntity e;
  e.id = "t1|m1";
  e.conversation.id = "t1";
  e.conversation.displayName = "Elena";
  e.body = "Café at noon";
  e.date = 5.0;
  auto messages = backend.indexEntities({e});
  EXPECT_FALSE(chats.Done()) << "the write waited for the lock on the calling thread";
  EXPECT_FALSE(messages.Done());
  ASSERT_TRUE((*other)->Exec("ROLLBACK"));
  ASSERT_TRUE(testkit::RunUntil([&] { return chats.Done() && removed.Done() && messages.Done(); }));
  EXPECT_TRUE(chats.Get());
  EXPECT_TRUE(removed.Get());
  EXPECT_TRUE(messages.Get());

  auto reader = search_provider::IndexReader::Open(file);
  ASSERT_TRUE(reader);
  auto found = (*reader)->search({"cafe"});
  ASSERT_TRUE(found);
  std::vector<std::string> ids;
  for (const auto& id : *found) ids.push_back(search_provider::ResultText(id));
  EXPECT_EQ(ids, std::vector<std::string>{"message:t1|m1"});
  auto marco = (*reader)->search({"marco"});
  ASSERT_TRUE(marco);
  EXPECT_TRUE(marco->empty()) << "deleted after it was indexed, in the order called";

  // Write-ahead logging, synced at checkpoints only.
  auto mode = (*other)->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(mode->Step().value_or(false));
  EXPECT_EQ(mode->ColumnText(0), "wal");
}

TEST(PngThumbnail, WideAndTallPicturesBecome128Square) {
  for (auto [w, h] : {std::pair{400, 100}, std::pair{30, 500}, std::pair{1, 1}}) {
    auto png = pngThumbnail(Picture(w, h));
    ASSERT_TRUE(png) << w << "x" << h;
    GBytes* bytes = g_bytes_new(png->data(), png->size());
    GdkTexture* decoded = gdk_texture_new_from_bytes(bytes, nullptr);
    g_bytes_unref(bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(gdk_texture_get_width(decoded), kThumbnailSide);
    EXPECT_EQ(gdk_texture_get_height(decoded), kThumbnailSide);
    g_object_unref(decoded);
  }
  EXPECT_FALSE(pngThumbnail({}));
}

}  // namespace
}  // namespace app::system
