#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "testkit/wait.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SyncCore;
using KeyStore = parlox::socket::KeyStoreData;

threadRow Chat(const std::string& id, int64_t type, int64_t activity, const std::string& folder = "inbox") {
  threadRow t;
  t.ID = id;
  t.Type = type;
  t.LastActivity = activity;
  t.Folder = folder;
  return t;
}

// Lines of the core's log that hold every one of `parts`.
int LogLines(SyncCore& c, const std::vector<std::string>& parts) {
  std::istringstream in(c.Log());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

// Every page of either group ends at the same oldest chat with more said to
// be before it: each back-fill stops after two pages of each group.
void ServeTheSameOldestChat(SyncCore& c) {
  c.client->fetchThreads = [client = c.client.get()](int64_t group) -> platform::Result<parlox::FetchThreadsResult> {
    client->SetKeyStore(group, KeyStore{-1, 10, true, 500});
    return parlox::FetchThreadsResult{};
  };
}

// Lets each wait of a running back-fill run out on the fake clock, from the
// `seen`th sleep on, until `done`.
void AdvanceBackfillPauses(SyncCore& c, size_t seen, const std::atomic<bool>& done) {
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        auto sleeps = c.clock->Sleeps();
        for (; seen < sleeps.size(); ++seen)
          if (sleeps[seen] <= std::chrono::seconds(2)) c.clock->Advance(sleeps[seen]);  // not the cookie saver's
        return done.load();
      },
      "the back-fill ran to its end"));
}

// Waits until the back-fill pauses between pages (a 2 s sleep after the
// `seen`th): other tasks of the core (the cookie saver) sleep on the same clock.
bool WaitForBackfillPause(SyncCore& c, size_t seen) {
  auto pausing = [&] {
    auto sleeps = c.clock->Sleeps();
    return std::find(sleeps.begin() + static_cast<std::ptrdiff_t>(seen), sleeps.end(), std::chrono::seconds(2)) !=
           sleeps.end();
  };
  return testkit::WaitUntil(pausing, "the back-fill pauses between pages");
}

// Runs a back-fill to its end, letting each of its waits run out on the fake clock.
void RunBackfill(SyncCore& c, const platform::Context& ctx) {
  std::atomic<bool> done{false};
  size_t seen = c.clock->Sleeps().size();
  std::thread run([&] {
    c.peer().backfillThreads(ctx);
    done = true;
  });
  AdvanceBackfillPauses(c, seen, done);
  run.join();
}

TEST(ListThreads, StoredVisibleChatsNewestFirst) {
  SyncCore empty;
  EXPECT_EQ(empty.Request(R"({"id":1,"method":"threads.list"})"), R"({"type":"response","id":1,"result":[]})");

  SyncCore c([](Store& s) {
    s.PutThread(Chat("1", 1, 100));
    s.PutThread(Chat("2", 2, 300, "pending"));
    s.PutThread(Chat("3", 1, 200, "archived"));  // hidden folder
    s.PutThread(Chat("4", 6, 400));              // hidden type
    s.PutThread(Chat("5", 1, 0));                // no activity yet
  });
  std::string r = c.Request(R"({"id":1,"method":"threads.list"})");
  EXPECT_TRUE(r.starts_with(R"({"type":"response","id":1,"result":[{"id":"2",)")) << r;
  EXPECT_THAT(r, HasSubstr(R"("requestList":"mayKnow")"));
  EXPECT_THAT(r, HasSubstr(R"(},{"id":"1",)"));
  EXPECT_THAT(r, ::testing::Not(HasSubstr(R"("id":"3")")));
  EXPECT_THAT(r, ::testing::Not(HasSubstr(R"("id":"4")")));
  EXPECT_THAT(r, ::testing::Not(HasSubstr(R"("id":"5")")));
}

TEST(LoadMoreThreads, OnePagePerGroupAndTheFirstErrorStops) {
  SyncCore c;
  std::vector<int64_t> asked;
  std::mutex mu;
  c.client->fetchThreads = [&](int64_t group) -> platform::Result<parlox::FetchThreadsResult> {
    std::lock_guard lock(mu);
    asked.push_back(group);
    auto t = testing::NewTable();
    testing::FullThread(*t, 100 + group, 1, "inbox");
    return parlox::FetchThreadsResult{KeyStore{-1, 0, true, 5}, t};
  };
  EXPECT_EQ(c.Request(R"({"id":1,"method":"threads.loadMore"})"), R"({"type":"response","id":1,"result":{}})");
  EXPECT_THAT(asked, ElementsAre(1, 95));
  EXPECT_TRUE(c.store().GetThread("101"));  // each page is applied
  EXPECT_TRUE(c.store().GetThread("195"));

  c.client->fetchThreads = [&](int64_t group) -> platform::Result<parlox::FetchThreadsResult> {
    std::lock_guard lock(mu);
    asked.push_back(group);
    return platform::Fail("page refused");
  };
  EXPECT_EQ(c.Request(R"({"id":2,"method":"threads.loadMore"})"), R"({"type":"response","id":2,"error":"page refused"})");
  EXPECT_THAT(asked, ElementsAre(1, 95, 1));
}

// How the service answers the n-th page of a sync group: the group's key
// store afterwards (none: the group has none), or an error.
using PageScript = std::function<platform::Result<std::optional<KeyStore>>(int64_t group, int n)>;

struct BackfillCase {
  std::string name;
  PageScript page;
  int pages1, pages95;                             // pages asked per group
  int pauses;                                      // 2 s waits between pages
  std::vector<std::vector<std::string>> logLines;  // each line's parts
  bool backfilled;
};

TEST(BackfillThreads, StopRulesOfEachGroup) {
  const BackfillCase cases[] = {
      {"nothing more before; no key store",
       [](int64_t group, int) -> platform::Result<std::optional<KeyStore>> {
         if (group == 95) return std::optional<KeyStore>();
         return std::optional<KeyStore>(KeyStore{-1, 0, false, 0});
       },
       1, 1, 0,
       {{"Thread backfill complete", R"("sync_group":1,"pages":1)"},
        {"Thread backfill complete", R"("sync_group":95,"pages":1)"}},
       true},
      {"the same smallest key again",
       [](int64_t, int) -> platform::Result<std::optional<KeyStore>> {
         return std::optional<KeyStore>(KeyStore{-1, 10, true, 500});
       },
       2, 2, 2,
       {{"Thread backfill complete", R"("sync_group":1,"pages":2)"},
        {"Thread backfill complete", R"("sync_group":95,"pages":2)"}},
       true},
      {"page limit",
       [](int64_t, int n) -> platform::Result<std::optional<KeyStore>> {
         return std::optional<KeyStore>(KeyStore{-1, 10, true, 1000 - n});
       },
       100, 100, 200, {}, true},
      {"the first group fails",
       [](int64_t group, int) -> platform::Result<std::optional<KeyStore>> {
         if (group == 1) return platform::Fail("page refused");
         return std::optional<KeyStore>(KeyStore{-1, 0, false, 0});
       },
       1, 1, 0,
       {{"Thread backfill failed", "page refused", R"("sync_group":1)"},
        {"Thread backfill complete", R"("sync_group":95,"pages":1)"}},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SyncCore c;
    std::map<int64_t, int> asked;
    c.client->fetchThreads = [&, client = c.client.get()](int64_t group) -> platform::Result<parlox::FetchThreadsResult> {
      auto ks = k.page(group, ++asked[group]);
      if (!ks) return platform::Fail(ks.error());
      client->SetKeyStore(group, *ks);
      return parlox::FetchThreadsResult{};
    };
    size_t from = c.Mark();
    RunBackfill(c, platform::Background());

    EXPECT_EQ(asked[1], k.pages1);
    EXPECT_EQ(asked[95], k.pages95);
    for (const auto& parts : k.logLines) EXPECT_EQ(LogLines(c, parts), 1) << parts[0] << " " << parts[1];
    auto completions = std::count_if(k.logLines.begin(), k.logLines.end(),
                                     [](const auto& parts) { return parts[0] == "Thread backfill complete"; });
    EXPECT_EQ(LogLines(c, {"Thread backfill complete"}), completions);  // none after the 100th page
    EXPECT_EQ(c.peer().threadsBackfilled(), k.backfilled);
    EXPECT_FALSE(c.peer().threadBackfillRunning());
    // The list counts as loaded also when a group failed.
    EXPECT_THAT(c.EventsSince(from), ElementsAre(R"("threadsLoaded","data":{}})"));
    auto sleeps = c.clock->Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(2)), k.pauses);
  }
}

TEST(BackfillThreads, AfterTheListPreviewsThenBothRequestLists) {
  SyncCore c([](Store& s) {
    threadRow empty = Chat("30", 15, 50);
    s.PutThread(empty);  // an encrypted chat with nothing to show yet
  });
  size_t from = c.Mark();
  RunBackfill(c, platform::Background());

  auto ev = c.EventsSince(from);
  ASSERT_EQ(ev.size(), 2u) << ::testing::PrintToString(ev);
  EXPECT_EQ(ev[0], R"("threadsLoaded","data":{}})");
  EXPECT_TRUE(ev[1].starts_with(R"("thread","data":{"id":"30",)")) << ev[1];
  EXPECT_EQ(LogLines(c, {"Loading the latest messages of chats without a preview", R"("chats":1)"}), 1);
  auto sleeps = c.clock->Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(1500)), 1);  // after the chat's page

  auto tasks = c.client->Tasks();
  // The announced chat also starts a name look-up; that is not this test's matter.
  std::erase_if(tasks, [](const std::string& t) { return t.starts_with("207 "); });
  ASSERT_EQ(tasks.size(), 7u) << ::testing::PrintToString(tasks);
  EXPECT_THAT(tasks[0], HasSubstr(R"("thread_key":30,"direction":0,"reference_timestamp_ms":1000)"));
  // "mayKnow" (two parents, both groups) and then "spam".
  const char* parents[] = {"-12", "-28", "-12", "-28", "-2", "-2"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(tasks[i + 1].starts_with("145 trq ")) << tasks[i + 1];
    EXPECT_THAT(tasks[i + 1], HasSubstr(std::string(R"("parent_thread_key":)") + parents[i] + ","));
  }
}

TEST(BackfillThreads, CancelledDuringItsWaitEndsWithoutAnEvent) {
  SyncCore c;
  ServeTheSameOldestChat(c);
  size_t from = c.Mark();
  size_t sleepsBefore = c.clock->Sleeps().size();
  auto ctx = platform::WithCancel(platform::Background());
  std::thread run([&] { c.peer().backfillThreads(ctx); });
  bool paused = WaitForBackfillPause(c, sleepsBefore);
  ctx.Cancel();
  run.join();  // the back-fill has returned
  ASSERT_TRUE(paused) << "the back-fill never paused between pages";

  EXPECT_TRUE(c.EventsSince(from).empty());
  EXPECT_TRUE(c.client->Tasks().empty());  // no previews, no request lists
  EXPECT_FALSE(c.peer().threadsBackfilled());
  EXPECT_FALSE(c.peer().threadBackfillRunning());
  EXPECT_EQ(c.client->threadPageFetches.load(), 1);
}

// A back-fill asked for while one runs (a reconnect during the previous one)
// is run once more by the running one instead of being dropped.
TEST(BackfillThreads, AskedForWhileRunningRunsAgainAfterwards) {
  SyncCore c;
  ServeTheSameOldestChat(c);
  size_t from = c.Mark();
  size_t seen = c.clock->Sleeps().size();
  auto ctx = platform::WithCancel(platform::Background());
  std::atomic<bool> done{false};
  std::thread run([&] {
    c.peer().backfillThreads(ctx);
    done = true;
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return c.client->threadPageFetches.load() > 0; }, "the back-fill asked for a page"));
  c.peer().backfillThreads(ctx);  // returns at once: the first one is running
  AdvanceBackfillPauses(c, seen, done);
  run.join();
  auto events = c.EventsSince(from);
  EXPECT_EQ(std::count(events.begin(), events.end(), R"("threadsLoaded","data":{}})"), 2);
  EXPECT_EQ(c.client->threadPageFetches.load(), 8);  // two pages of each group, twice
  EXPECT_FALSE(c.peer().threadBackfillRunning());
}

// The running back-fill's connection ends while a new connection asks for
// one: the new one's back-fill still runs, in the new connection's context.
TEST(BackfillThreads, AskedForByANewConnectionRunsAfterTheOldOneEnds) {
  SyncCore c;
  ServeTheSameOldestChat(c);
  size_t from = c.Mark();
  size_t seen = c.clock->Sleeps().size();
  auto oldConnection = platform::WithCancel(platform::Background());
  auto newConnection = platform::WithCancel(platform::Background());
  std::atomic<bool> done{false};
  std::thread run([&] {
    c.peer().backfillThreads(oldConnection);
    done = true;
  });
  // Wait for the old back-fill's pause between pages, then replace its connection.
  bool paused = WaitForBackfillPause(c, seen);
  seen = c.clock->Sleeps().size();
  c.peer().backfillThreads(newConnection);  // returns at once: the old one is running
  oldConnection.Cancel();
  AdvanceBackfillPauses(c, seen, done);
  run.join();
  ASSERT_TRUE(paused) << "the back-fill never paused between pages";
  auto events = c.EventsSince(from);
  EXPECT_EQ(std::count(events.begin(), events.end(), R"("threadsLoaded","data":{}})"), 1);
  EXPECT_EQ(c.client->threadPageFetches.load(), 5);  // one page of the old run, two of each group in the new
  EXPECT_TRUE(c.peer().threadsBackfilled());
  EXPECT_FALSE(c.peer().threadBackfillRunning());
}

}  // namespace
}  // namespace core
