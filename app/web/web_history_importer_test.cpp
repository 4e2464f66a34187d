// The history importer's queue over the scripted run, a fake environment
// and in-memory defaults: queuing, leaving chats, filing outcomes,
// re-checks, persistence and resuming, the chats it picks, reset, and its
// activity rows and progress numbers.
#include "app/web/web_history_importer.h"

#include <gtest/gtest.h>

#include "app/web/import_test_support.h"
#include "platform/defaults/defaults.h"
#include "testkit/main_loop.h"

namespace app::web {
namespace history_importer_test {

using namespace std::chrono_literals;
using testkit::Drain;
using Importer = WebHistoryImporter;
using Job = Importer::Job;
using Mode = Importer::Mode;
using Result = Importer::Record::Result;
using Stage = Importer::Stage;
using SK = Importer::Stage::Kind;
using TimePoint = Importer::TimePoint;

// An encrypted one-to-one chat unless told otherwise, which is the kind the importer picks by
// itself; the picking test adds an encrypted group and a plain chat to see them passed over.
model::Conversation Chat(const std::string& id, bool encrypted = true, bool group = false) {
  model::Conversation c;
  c.id = id;
  c.name = "Chat " + id;
  c.isEncrypted = encrypted;
  c.isGroup = group;
  return c;
}

// Runs one importer against fakes. A test moves the clock with Advance, lets the worker go on with
// Turn and ends the running job with Finish. The importer holds plain pointers to `page`,
// `defaults` and `run`, so they are declared before it and outlive it.
struct HistoryTest : ::testing::Test {
  ImportPage page;
  platform::defaults::Defaults defaults;
  // A whole second, 1,778,307,200 in Unix time, so times compare exactly unless a test adds
  // fractions.
  platform::mainloop::FakeEnv env{DateFromSecondsSince2001(800'000'000)};
  ScriptedHistoryRun run;
  std::vector<std::string> logs;
  std::vector<std::string> stateChanges;
  // Tests ask only whether this is zero, not how many broadcasts one call makes.
  int broadcasts = 0;
  // Read by Make() alone, like `accountKey`: a change takes effect with the next importer built.
  bool demoMode = false;
  std::string accountKey;
  std::vector<model::Conversation> chats;
  // With `held` set, a read of the chat list stays suspended until open(), which lets a test look
  // at the importer while its picking task waits.
  Gate chatList;
  int chatListReads = 0;
  std::set<std::string> shown;  // chats an open chat view shows
  std::unique_ptr<Importer> importer;
  platform::mainloop::Subscription sub;

  void SetUp() override {
    // Each job stays the running one until Finish, so the queue behind it can be checked at rest.
    run.hold = true;
    page.isChatShown = [this](const std::string& id) { return shown.contains(id); };
    // Answers each script with the JSON text `true`, the same text the stop script returns.
    page.answer = [](const std::string&, const ScriptArguments&) -> platform::Result<std::string> {
      return std::string("true");
    };
    Make();
  }
  // The importer goes while its fakes still live, then the loop is drained so that nothing it
  // posted is left for the next test.
  void TearDown() override {
    importer.reset();
    Drain();
  }

  // Builds an importer over the same defaults, clock and run, so a second call acts as a relaunch:
  // persisted values carry over, the rest starts empty. Callers drop the old importer first, so
  // that two never work on the same defaults.
  void Make() {
    Importer::Options o;
    o.defaults = &defaults;
    o.run = &run;
    o.accountKey = accountKey;
    o.demoMode = demoMode;
    o.page = &page;
    o.readChatList = [this]() -> Task<> {
      // Counted before the wait, so a read that is still held counts too.
      ++chatListReads;
      auto wait = chatList.wait();
      co_await wait;
    };
    // Reads `chats` at the time of the call, so a test may fill the list after Make().
    o.conversations = [this] { return chats; };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    importer = std::make_unique<Importer>(env, std::move(o));
    importer->onStateChange = [this](const std::string& id) { stateChanges.push_back(id); };
    sub = importer->activityChanged.Subscribe([this] { ++broadcasts; });
  }
  // Moves time on, then runs what its timers started.
  void Advance(std::chrono::milliseconds d) {
    env.advance(d);
    Drain();
  }
  // Lets the worker take the front job.
  void Turn() { Drain(); }
  // Ends the newest call, the one at calls.size() - 1, which has to be the one that waits. The
  // drain then files the outcome and lets the worker take its next job, so on return another call
  // may already be waiting.
  void Finish(Result kind, const std::string& summary = "summary") {
    ASSERT_GT(run.waiting(), 0u);
    run.finish(run.calls.size() - 1, {kind, summary});
    Drain();
  }
  std::vector<Job> Queue() const { return importer->queue(); }
  // Forgets what was observed so far; the importer's own state stays as it is.
  void Clear() {
    stateChanges.clear();
    broadcasts = 0;
    logs.clear();
  }
  // Makes `id` a chat in `done`: imported, with coverage, filed done.
  void MakeDone(const std::string& id) {
    // The coverage has to be there before the outcome is filed, since a done outcome without
    // coverage does not put the chat in `done`.
    importer->mutableSaved().coverage[id] = {1, 2};
    importer->recordOutcome(Job{id, Mode::latest, true}, Result::done, "ok");
    ASSERT_TRUE(importer->done().contains(id));
  }
  // A job of "r" that runs and waits, so that queued jobs stay queued.
  void HoldRunning() {
    // "r" is a chat the tests use for nothing else. The closing Clear() drops what opening it
    // announced, so later checks see just the step under test.
    importer->chatOpened("r");
    Turn();
    ASSERT_TRUE(importer->current().has_value());
    Clear();
  }
};

// ---- queuing ----

TEST_F(HistoryTest, ChatOpenedAndEnqueue) {
  // `queue` is what is expected behind the running job of "r", which itself has left the queue.
  // `before` runs once "r" is held.
  struct Case {
    const char* name;
    std::function<void(HistoryTest&)> before;
    std::string open;
    std::vector<Job> queue;
    bool announced;
  };
  std::vector<Case> cases = {
      {"a new chat", [](HistoryTest&) {}, "a", {{"a", Mode::latest, true}}, true},
      {"a queued chat moves to the front",
       [](HistoryTest& t) {
         // enqueue puts a job in front, so these two calls give b, a. Opening "a" then has to move
         // it ahead and turn its `opened` from false to true.
         t.importer->enqueue("a", Mode::latest, false);
         t.importer->enqueue("b", Mode::latest, true);
       },
       "a",
       {{"a", Mode::latest, true}, {"b", Mode::latest, true}},
       true},
      {"a queued earlier job stays earlier",
       [](HistoryTest& t) {
         // Opening a chat moves its queued job but keeps the mode, so a request for older messages
         // is not lost to a plain read of the newest.
         t.importer->enqueue("a", Mode::earlier, true);
         t.importer->enqueue("b", Mode::latest, true);
       },
       "a",
       {{"a", Mode::earlier, true}, {"b", Mode::latest, true}},
       true},
      {"a chat in done", [](HistoryTest& t) { t.MakeDone("a"); }, "a", {}, false},
      {"the running chat", [](HistoryTest&) {}, "r", {}, false},
      {"a scheduled re-check is removed", [](HistoryTest& t) { t.importer->scheduleRetry("a"); }, "a",
       {{"a", Mode::latest, true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This destroys the importer through the unique_ptr; it is not the importer's own reset(),
    // which would wipe the persisted values as well. `defaults` and `run.calls` live on into the
    // next case.
    importer.reset();
    Make();
    HoldRunning();
    c.before(*this);
    Clear();
    importer->chatOpened(c.open);
    EXPECT_EQ(Queue(), c.queue);
    EXPECT_FALSE(importer->retryAt().contains(c.open));
    EXPECT_EQ(broadcasts > 0, c.announced);
    // One announcement, for the opened chat alone, or none when the call changed nothing.
    EXPECT_EQ(stateChanges, c.announced ? std::vector<std::string>{c.open} : std::vector<std::string>{});
  }

  // Demo mode queues nothing.
  importer.reset();
  // Set before Make(), which copies it into the options.
  demoMode = true;
  Make();
  importer->chatOpened("a");
  Turn();
  EXPECT_TRUE(Queue().empty());
  EXPECT_FALSE(importer->current().has_value());
  // Calls of the cases above are still in the list, so it need not be empty; its last entry just
  // must not be for "a".
  EXPECT_TRUE(run.calls.empty() || run.calls.back()->job.threadID != "a");
}

// Each opened chat goes to the front: a then b leaves b, a, so "b" runs first and "a" follows once
// "b" is filed.
TEST_F(HistoryTest, TheMostRecentRequestRunsNextAndTheWorkerTakesJobsInOrder) {
  importer->chatOpened("a");
  importer->chatOpened("b");
  EXPECT_TRUE(importer->isRunning());
  EXPECT_FALSE(importer->current().has_value());  // the worker starts after the caller
  Turn();
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0]->job, (Job{"b", Mode::latest, true}));
  EXPECT_EQ(importer->stage(), Stage::of(SK::startingWebApp));
  // True here because the job is a latest one and "b" has no coverage yet.
  EXPECT_TRUE(importer->currentIsFirstRead());
  // A failed outcome schedules no re-check, so after the second one nothing is left and the worker
  // ends.
  Finish(Result::failed);
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_EQ(run.calls[1]->job.threadID, "a");
  Finish(Result::failed);
  EXPECT_FALSE(importer->isRunning());
  EXPECT_FALSE(importer->current().has_value());
  ASSERT_EQ(importer->log().size(), 2u);
  EXPECT_EQ(importer->log()[0].threadID, "a");  // newest first
}

TEST_F(HistoryTest, ImportEarlierOnlyForACoveredChatThatIsNotPending) {
  // Coverage without a reached start is what makes older messages importable: "a" has both
  // conditions, "s" lacks the second and "n" the first.
  importer->mutableSaved().coverage["a"] = {10, 20};
  importer->mutableSaved().coverage["s"] = {10, 20};
  importer->mutableSaved().reachedStart.insert("s");
  HoldRunning();
  importer->importEarlier("n");  // no coverage
  importer->importEarlier("s");  // start reached
  EXPECT_TRUE(Queue().empty());
  // A chat that waits for a re-check counts as pending, so the request is refused although its
  // coverage would allow it.
  importer->scheduleRetry("a");
  importer->importEarlier("a");  // waiting for a re-check
  EXPECT_TRUE(Queue().empty());
  // Opening swaps the re-check for a queued latest job. The request after it finds the chat queued
  // and leaves that job's mode alone.
  importer->chatOpened("a");
  importer->importEarlier("a");  // queued
  EXPECT_EQ(Queue(), (std::vector<Job>{{"a", Mode::latest, true}}));
  // No view shows "a", so its opened job is removed. Nothing is pending any more, and the same
  // request now goes through.
  importer->chatLeft("a");
  importer->importEarlier("a");
  EXPECT_EQ(Queue().front(), (Job{"a", Mode::earlier, true}));
}

TEST_F(HistoryTest, ForgetThreadDropsWhatIsKnownAndQueuesTheChat) {
  MakeDone("a");
  importer->mutableSaved().reachedStart.insert("a");
  importer->mutableOldest()["a"] = 5;
  // After this the chat is like one not seen before, and it is queued as if the user had opened
  // it.
  importer->forgetThread("a");
  EXPECT_FALSE(importer->saved().coverage.contains("a"));
  EXPECT_FALSE(importer->saved().reachedStart.contains("a"));
  EXPECT_FALSE(importer->done().contains("a"));
  EXPECT_FALSE(importer->oldest().contains("a"));
  EXPECT_EQ(Queue(), (std::vector<Job>{{"a", Mode::latest, true}}));
  // The change is written at once. Empty containers are still written as members, because decoding
  // fails when one is missing.
  EXPECT_EQ(defaults.Json(importer->stateKey()), R"({"coverage":{},"reachedStart":[]})");
}

// ---- leaving a chat ----

TEST_F(HistoryTest, ChatLeft) {
  struct Case {
    const char* name;
    bool stillShown;
    std::vector<Job> before;  // queued behind the held job of "r"
    std::vector<Job> after;
    bool announced;
  };
  std::vector<Case> cases = {
      {"still shown in another chat view", true, {{"a", Mode::latest, true}}, {{"a", Mode::latest, true}}, false},
      {"only importer-queued jobs", false, {{"a", Mode::latest, false}}, {{"a", Mode::latest, false}}, false},
      {"an opened job is removed, the others stay", false,
       {{"b", Mode::latest, true}, {"a", Mode::earlier, true}},
       {{"b", Mode::latest, true}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importer.reset();
    Make();
    HoldRunning();
    // enqueue puts each job in front, so the list is fed from its end: for b, a the calls are a,
    // then b, and the queue reads b, a.
    for (auto it = c.before.rbegin(); it != c.before.rend(); ++it) importer->enqueue(it->threadID, it->mode, it->opened);
    Clear();
    // Stands for a second view that still shows the chat after one view has left it.
    shown = c.stillShown ? std::set<std::string>{"a"} : std::set<std::string>{};
    importer->chatLeft("a");
    EXPECT_EQ(Queue(), c.after);
    EXPECT_EQ(broadcasts > 0, c.announced);
    // The running job belongs to "r", so leaving "a" must not stop it in any of the cases.
    EXPECT_FALSE(importer->currentStopped());
  }
}

// A running job can't be taken from a queue, so leaving its chat marks it stopped and tells the
// page's script to end. The outcome still arrives later and is then dropped.
TEST_F(HistoryTest, LeavingTheChatOfAnOpenedRunningJobStopsItOnceAndDropsItsOutcome) {
  importer->chatOpened("a");
  Turn();
  Clear();
  importer->chatLeft("a");
  // The second call finds the job already stopping: the script, the log line and the state change
  // below each appear once.
  importer->chatLeft("a");
  Drain();
  EXPECT_TRUE(importer->currentStopped());
  EXPECT_EQ(page.Count(Importer::kStopScript), 1u);
  EXPECT_EQ(logs, (std::vector<std::string>{"WebHistoryImporter: a closed, stopping its import"}));
  EXPECT_EQ(stateChanges, (std::vector<std::string>{"a"}));
  // A retrying outcome is the telling one: if it were filed, it would leave a record, a try and a
  // re-check, and each is checked to be absent.
  Finish(Result::retrying);
  EXPECT_TRUE(importer->log().empty());
  EXPECT_TRUE(importer->tries().empty());
  EXPECT_TRUE(importer->retryAt().empty());
  EXPECT_EQ(logs.back(), "WebHistoryImporter: a import stopped");
  EXPECT_FALSE(importer->isPending("a"));

  // A job the importer queued by itself runs on.
  importer->enqueue("b", Mode::latest, false);
  Turn();
  importer->chatLeft("b");
  // Leaving stops only jobs queued for an opened chat. It also shows that the mark left by "a" was
  // cleared when the next job began.
  EXPECT_FALSE(importer->currentStopped());
  EXPECT_EQ(page.Count(Importer::kStopScript), 1u);
}

// ---- outcomes ----

TEST_F(HistoryTest, RetryingOutcomesScheduleFiveRechecksAndTheSixthFilesDone) {
  // Needed for the last round: without coverage the sixth outcome could not put the chat in
  // `done`.
  importer->mutableSaved().coverage["a"] = {1, 2};
  importer->chatOpened("a");
  Turn();
  // kMaxTries is 6, the first run and five re-checks. Rounds 1 to 5 are filed retrying and
  // schedule the next; round 6 reports retrying as well but is filed done.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(run.waiting(), 1u);
    Finish(Result::retrying, "still arriving");
    // The count stays at 6 after the last round, unlike a done outcome from the run itself, which
    // erases it.
    EXPECT_EQ(importer->tries().at("a"), attempt);
    ASSERT_FALSE(importer->log().empty());
    if (attempt < 6) {
      EXPECT_EQ(importer->log().front().result, Result::retrying);
      ASSERT_TRUE(importer->retryAt().contains("a"));
      // The 120 seconds count from the filing of the outcome, not from the start of the run.
      EXPECT_EQ(importer->retryAt().at("a"), env.now() + 120s);
      EXPECT_TRUE(importer->isPending("a"));
      // One millisecond short of the 120 seconds nothing may run; the next millisecond makes it
      // due.
      Advance(119'999ms);
      EXPECT_EQ(run.waiting(), 0u);
      Advance(1ms);
      ASSERT_EQ(run.waiting(), 1u);
      // A re-check is the importer's own job, so `opened` is false even though the user opened the
      // chat at first, and leaving the chat would not stop it.
      EXPECT_EQ(run.calls.back()->job, (Job{"a", Mode::latest, false}));
    } else {
      EXPECT_EQ(importer->log().front().result, Result::done);
      EXPECT_TRUE(importer->retryAt().empty());
      EXPECT_TRUE(importer->done().contains("a"));
      EXPECT_EQ(env.pendingTimers(), 0u);
    }
  }
  EXPECT_EQ(importer->log().size(), 6u);
}

TEST_F(HistoryTest, OutcomesSetAndClearTheMarks) {
  // `kind` is what the run reports and `filed` what the record says. They agree in each case
  // because the tries stay below six.
  struct Case {
    const char* name;
    Result kind;
    Result filed;
    bool needsRestore;       // "a" in needsRestore afterwards
    bool isRestoreNeeded;
    bool triesKept;          // tries of "a" (2 before) unchanged
    bool inDone;
  };
  // Before each: "a" was filed needsRestore, has two tries and coverage.
  std::vector<Case> cases = {
      {"needsRestore sets the marks", Result::needsRestore, Result::needsRestore, true, true, true, false},
      {"failed changes nothing else", Result::failed, Result::failed, true, true, true, false},
      {"done clears the marks and the tries", Result::done, Result::done, false, false, false, true},
      {"retrying clears the marks", Result::retrying, Result::retrying, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importer.reset();
    Make();
    importer->mutableSaved().coverage["a"] = {1, 2};
    Job job{"a", Mode::earlier, true};
    // Two retrying outcomes bring the tries to 2. The needsRestore after them sets the marks and
    // leaves that count alone.
    importer->recordOutcome(job, Result::retrying, "");
    importer->recordOutcome(job, Result::retrying, "");
    importer->recordOutcome(job, Result::needsRestore, "");
    ASSERT_TRUE(importer->isRestoreNeeded());
    ASSERT_EQ(importer->tries().at("a"), 2);
    // Moves the clock so that the end time checked below can't be that of an earlier record.
    env.advance(5s);
    importer->recordOutcome(job, c.kind, "the summary");
    EXPECT_EQ(importer->needsRestore().contains("a"), c.needsRestore);
    EXPECT_EQ(importer->isRestoreNeeded(), c.isRestoreNeeded);
    if (c.triesKept) {
      EXPECT_EQ(importer->tries().at("a"), 2);
    } else if (c.kind == Result::retrying) {
      // The third try, 2 + 1, still under six, so it is filed retrying.
      EXPECT_EQ(importer->tries().at("a"), 3);
    } else {
      EXPECT_FALSE(importer->tries().contains("a"));
    }
    EXPECT_EQ(importer->done().contains("a"), c.inDone);
    const auto& r = importer->log().front();
    EXPECT_EQ(r.result, c.filed);
    EXPECT_EQ(r.summary, "the summary");
    EXPECT_EQ(r.mode, Mode::earlier);
    EXPECT_EQ(r.ended, env.now());
  }
}

// Opening a chat in `done` queues nothing, so a chat of which nothing was imported has to stay out
// of it or it would not be read on a later opening.
TEST_F(HistoryTest, ADoneChatWithoutCoverageIsNotMarkedDone) {
  importer->recordOutcome(Job{"a", Mode::latest, true}, Result::done, "");
  EXPECT_FALSE(importer->done().contains("a"));
}

// ---- re-checks ----

TEST_F(HistoryTest, OpeningAChatWhileItsRecheckWaitsRemovesItAndTheOldTimerDoesNothing) {
  importer->scheduleRetry("a");
  importer->chatOpened("a");
  Turn();
  ASSERT_EQ(run.waiting(), 1u);
  // Failed rather than retrying, since a retrying outcome would schedule a new re-check and blur
  // what the old timer does.
  Finish(Result::failed);
  Clear();
  // Reaches the time of the re-check that was removed. Its timer must find no entry for the chat
  // and leave the queue and the views alone.
  Advance(120s);
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(broadcasts, 0);
  EXPECT_FALSE(importer->isPending("a"));
}

TEST_F(HistoryTest, ADueRecheckDoesNotQueueTheChatTwice) {
  HoldRunning();
  importer->enqueue("a", Mode::latest, false);
  importer->scheduleRetry("a", env.now() - 1s);  // a saved entry could meet a queued job
  // No time passes: the entry is already a second overdue, and this lets its timer fire.
  Advance(0ms);
  EXPECT_EQ(Queue(), (std::vector<Job>{{"a", Mode::latest, false}}));
  // The entry is used up although no job was added; otherwise the chat would go on showing as
  // waiting for a re-check.
  EXPECT_TRUE(importer->retryAt().empty());
}

// ---- persistence and resuming ----

TEST_F(HistoryTest, SavedAndPendingJSON) {
  Importer::Saved saved;
  saved.coverage["t1"] = {1700000000000, 1700000500000};
  // Inserted as t2, t1 but written as t1, t2, because a std::set keeps its order. The same state
  // thus gives the same text each time.
  saved.reachedStart = {"t2", "t1"};
  EXPECT_EQ(Importer::EncodeSaved(saved).value(),
            R"({"coverage":{"t1":{"oldest":1700000000000,"newest":1700000500000}},"reachedStart":["t1","t2"]})");
  EXPECT_EQ(Importer::DecodeSaved(*Importer::EncodeSaved(saved)).value(), saved);

  Importer::Pending pending;
  pending.jobs = {{"a", Mode::latest, true}, {"b", Mode::earlier, false}};
  // Half a second shows that the times are written as fractional seconds since 2001.
  pending.retryAt["c"] = DateFromSecondsSince2001(12.5);
  EXPECT_EQ(Importer::EncodePending(pending).value(),
            R"({"jobs":[{"threadID":"a","mode":"latest","opened":true},{"threadID":"b","mode":"earlier","opened":false}],)"
            R"("retryAt":{"c":12.5}})");
  EXPECT_EQ(Importer::DecodePending(*Importer::EncodePending(pending)).value(), pending);

  // In turn: a missing reachedStart, a missing coverage, a span without `newest`, an array where
  // an object belongs, and text that is no JSON.
  for (const char* bad : {R"({"coverage":{}})", R"({"reachedStart":[]})", R"({"coverage":{"t":{"oldest":1}},"reachedStart":[]})",
                          R"({"coverage":[],"reachedStart":[]})", "nonsense"}) {
    EXPECT_FALSE(Importer::DecodeSaved(bad)) << bad;
  }
  // In turn: a missing retryAt, a missing jobs, a mode text not in EnumTexts, a job without
  // `opened`, and a time that is not a number.
  for (const char* bad : {R"({"jobs":[]})", R"({"retryAt":{}})",
                          R"({"jobs":[{"threadID":"a","mode":"newest","opened":true}],"retryAt":{}})",
                          R"({"jobs":[{"threadID":"a","mode":"latest"}],"retryAt":{}})",
                          R"({"jobs":[],"retryAt":{"a":"soon"}})"}) {
    EXPECT_FALSE(Importer::DecodePending(bad)) << bad;
  }
}

TEST_F(HistoryTest, KeysFollowTheAccountKey) {
  EXPECT_EQ(importer->stateKey(), "WebHistoryImporterState");
  EXPECT_EQ(importer->pendingKey(), "WebHistoryImporterPending");
  EXPECT_EQ(importer->restoredAtKey(), "WebRestoredAt");
  importer.reset();
  accountKey = "K";
  Make();
  EXPECT_EQ(importer->stateKey(), "WebHistoryImporterState.K");
  EXPECT_EQ(importer->pendingKey(), "WebHistoryImporterPending.K");
  EXPECT_EQ(importer->restoredAtKey(), "WebRestoredAt.K");
  // Between them these two calls write all three values: the restore time, the state and the
  // pending jobs. The unscoped names have to stay unused, or accounts would share their entries.
  importer->restoreFinished();
  importer->chatOpened("a");
  EXPECT_TRUE(defaults.Has("WebRestoredAt.K"));
  EXPECT_TRUE(defaults.Has("WebHistoryImporterPending.K"));
  EXPECT_TRUE(defaults.Has("WebHistoryImporterState.K"));
  EXPECT_FALSE(defaults.Has("WebRestoredAt"));
  EXPECT_FALSE(defaults.Has("WebHistoryImporterPending"));
}

TEST_F(HistoryTest, TheQueueAndTheCoverageSurviveARelaunch) {
  importer->mutableSaved().coverage["a"] = {3, 4};
  // mutableSaved() changes memory alone; saveState() is what brings the coverage into the
  // defaults.
  importer->saveState();
  HoldRunning();  // "r" runs
  importer->enqueue("b", Mode::latest, false);
  importer->scheduleRetry("c", env.now() + 30s);
  // Writes the pending jobs and re-checks as they now stand, whichever chat it is called with.
  importer->announce("c");
  // The running job is saved ahead of the queue, so a job cut off by quitting runs again first.
  EXPECT_EQ(Importer::DecodePending(*defaults.Json(importer->pendingKey()))->jobs,
            (std::vector<Job>{{"r", Mode::latest, true}, {"b", Mode::latest, false}}));

  importer.reset();
  Make();
  // The constructor loads the coverage, while jobs and re-checks wait for resume().
  EXPECT_EQ(importer->saved().coverage.at("a"), (Importer::Coverage{3, 4}));
  EXPECT_TRUE(Queue().empty());  // nothing before resume()
  importer->resume();
  EXPECT_EQ(Queue(), (std::vector<Job>{{"r", Mode::latest, true}, {"b", Mode::latest, false}}));
  // The saved time went through a double of seconds, so the expected one takes the same way and is
  // rounded alike.
  EXPECT_EQ(importer->retryAt().at("c"), DateFromSecondsSince2001(SecondsSince2001(env.now() + 30s)));
  EXPECT_EQ(logs.front(), "WebHistoryImporter: resuming 2 imports, 1 to check again");
}

TEST_F(HistoryTest, ResumeQueuesTheSavedLatestJobsAndFiresPastRechecksAtOnce) {
  Importer::Pending pending;
  pending.jobs = {{"a", Mode::latest, true}, {"e", Mode::earlier, true}, {"c", Mode::latest, false}};
  ASSERT_TRUE(defaults.SetJson(importer->pendingKey(), *Importer::EncodePending(pending)));
  platform::IgnoreError(defaults.SetJson(importer->restoredAtKey(), "0"), "a number");  // long ago: no picking
  importer->resume();
  // The saved request for older messages, "e", is not taken up again. The log line still counts
  // it, as it gives the number saved.
  EXPECT_EQ(Queue(), (std::vector<Job>{{"a", Mode::latest, true}, {"c", Mode::latest, false}}));
  EXPECT_EQ(logs, (std::vector<std::string>{"WebHistoryImporter: resuming 3 imports, 0 to check again"}));
  EXPECT_EQ(chatListReads, 0);

  importer.reset();
  // The calls of the importer just dropped would otherwise add to the count checked below.
  run.calls.clear();
  Make();
  pending.jobs.clear();
  // Ten seconds overdue, as when the application was closed at the time of the re-check. It is
  // pending after resume() and runs without further waiting.
  pending.retryAt["d"] = env.now() - 10s;
  ASSERT_TRUE(defaults.SetJson(importer->pendingKey(), *Importer::EncodePending(pending)));
  importer->resume();
  EXPECT_TRUE(importer->isPending("d"));
  Advance(0ms);
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0]->job, (Job{"d", Mode::latest, false}));
}

TEST_F(HistoryTest, ResumePicksChatsByTheLastRestore) {
  // In list order: a group, a plain chat, then encrypted one-to-one chats e0…e16.
  auto fill = [this] {
    // The group and the plain chat come first in the list, so picking the first entry without
    // looking at its kind would show.
    chats = {Chat("g", true, true), Chat("p", false)};
    // Two more than kRecentChats allows, so the cut after e14 is visible.
    for (int i = 0; i < 17; ++i) chats.push_back(Chat("e" + std::to_string(i)));
  };
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> restoredAgo;  // none: never
    bool firstDone;
    size_t queued;
  };
  std::vector<Case> cases = {
      {"no restore ever: the first encrypted chat", std::nullopt, false, 1},
      {"no restore ever, the first encrypted chat done: nothing", std::nullopt, true, 0},
      {"within 1800 s of a restore: up to 15 recent chats", 1799s, false, 15},
      {"1800 s after a restore: nothing", 1800s, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importer.reset();
    // The defaults outlive each importer. A restore time or pending jobs left from the last case
    // would decide what this one queues.
    defaults.Remove("WebRestoredAt");
    defaults.Remove("WebHistoryImporterPending");
    chatListReads = 0;
    Make();
    fill();
    if (c.restoredAgo) {
      // Written directly, because restoreFinished() would queue recent chats by itself. 1799 s
      // still counts as recent and 1800 s does not, so the limit is exclusive.
      platform::IgnoreError(defaults.SetJson("WebRestoredAt", *model::Encode(SecondsSince2001(env.now() - *c.restoredAgo))), "a number");
    }
    if (c.firstDone) MakeDone("e0");
    chatList.held = true;
    importer->resume();
    EXPECT_TRUE(Queue().empty());  // only after the chat list was read
    // No drain before the next check: the picked jobs are queued, but the worker has not yet taken
    // the first, so all of them can be counted.
    chatList.open();
    ASSERT_EQ(Queue().size(), c.queued);
    // The jobs stand in the order of the chat list, e0 in front, even though enqueue puts each new
    // job first.
    for (size_t i = 0; i < c.queued; ++i) EXPECT_EQ(Queue()[i], (Job{"e" + std::to_string(i), Mode::latest, false}));
    // A restore that is no longer recent ends the picking before the chat list is read. With no
    // restore the list is read even when the first encrypted chat turns out to be done.
    EXPECT_EQ(chatListReads, c.restoredAgo == 1800s ? 0 : 1);
  }
}

TEST_F(HistoryTest, RestoreFinishedClearsTheMarksAndQueuesRecentChats) {
  chats = {Chat("a"), Chat("b")};
  importer->mutableSaved().coverage["a"] = {1, 2};
  importer->mutableSaved().reachedStart.insert("a");
  // "a" stands for a chat that waited for the PIN and "b" for one already read. Both have to be
  // read again after the restore.
  importer->recordOutcome(Job{"a", Mode::latest, true}, Result::needsRestore, "");
  MakeDone("b");
  HoldRunning();  // "r" runs and stays
  importer->enqueue("b", Mode::latest, true);
  chatList.held = true;
  importer->restoreFinished();
  EXPECT_EQ(logs.front(), "WebHistoryImporter: restore finished");
  EXPECT_EQ(importer->lastRestoreDate(), DateFromSecondsSince2001(SecondsSince2001(env.now())));
  EXPECT_FALSE(importer->isRestoreNeeded());
  EXPECT_TRUE(importer->needsRestore().empty());
  EXPECT_TRUE(importer->done().empty());
  // With these marks gone, older messages can be asked for again in chats whose start had been
  // reached; the coverage such a request needs is kept, as the next check shows.
  EXPECT_TRUE(importer->saved().reachedStart.empty());
  EXPECT_EQ(importer->saved().coverage.size(), 2u);
  EXPECT_EQ(importer->current()->threadID, "r");
  chatList.open();
  // "b" was queued already, so it is not added twice and keeps its place and its `opened`; "a"
  // comes in as the importer's own job.
  EXPECT_EQ(Queue(), (std::vector<Job>{{"b", Mode::latest, true}, {"a", Mode::latest, false}}));
}

// ---- reset ----

TEST_F(HistoryTest, ResetMakesTheOldGenerationInert) {
  chats = {Chat("p1")};
  chatList.held = true;
  importer->restoreFinished();  // a picking task waits for the chat list
  importer->chatOpened("a");
  Turn();  // "a" runs
  importer->scheduleRetry("b");
  importer->enqueue("c", Mode::latest, true);
  importer->recordOutcome(Job{"d", Mode::latest, true}, Result::needsRestore, "");
  ASSERT_EQ(run.waiting(), 1u);

  importer->reset();
  EXPECT_EQ(broadcasts > 0, true);
  // Drops what reset() itself announced, so the zero broadcasts and empty log below speak for the
  // old generation alone.
  Clear();
  // The old run answers late, then the re-check of "b" comes due and the picking task gets its
  // chat list. Each belongs to the older generation and has to end without filing or queuing.
  run.finish(0, {Result::done, "late"});
  Advance(120s);
  chatList.open();
  Drain();
  for (const char* id : {"a", "b", "c", "d", "p1"}) EXPECT_FALSE(importer->isPending(id)) << id;
  EXPECT_TRUE(Queue().empty());
  EXPECT_TRUE(importer->log().empty());
  EXPECT_TRUE(importer->done().empty());
  EXPECT_FALSE(importer->isRestoreNeeded());
  EXPECT_FALSE(importer->isRunning());
  // One call in all: the old worker did not go on to the queued "c".
  EXPECT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(broadcasts, 0);
  EXPECT_TRUE(logs.empty());
  // The state is written back empty, while the two other keys are removed.
  EXPECT_EQ(defaults.Json(importer->stateKey()), R"({"coverage":{},"reachedStart":[]})");
  EXPECT_FALSE(defaults.Has(importer->pendingKey()));
  EXPECT_FALSE(defaults.Has(importer->restoredAtKey()));

  // A new generation works as before.
  importer->chatOpened("a");
  Turn();
  EXPECT_EQ(run.calls.size(), 2u);
}

// ---- activity rows and texts ----

TEST_F(HistoryTest, QueuedRowsCountTheJobsBeforeThem) {
  // Queued first, so the next job goes ahead of it and this one has one before it. No turn is
  // given yet, so neither is running.
  importer->enqueue("b", Mode::earlier, true);
  importer->enqueue("a", Mode::latest, true);
  auto items = importer->activityItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].status, "Next");
  EXPECT_EQ(items[0].title, "Newest messages");
  EXPECT_EQ(items[1].status, "Waiting, 1 before it");
  EXPECT_EQ(items[1].title, "Older messages");
  for (const auto& i : items) {
    EXPECT_EQ(i.section, ActivityItem::Section::upNext);
    EXPECT_EQ(i.kind, ActivityItem::Kind::queued);
    EXPECT_FALSE(i.progress || i.date || i.duration || i.name);
  }

  Turn();  // "a" runs
  importer->enqueue("c", Mode::latest, false);
  // 100 messages of a batch of 400 make the 0.25 checked below.
  importer->setStage(Stage::scrollingBack(Mode::latest, false, 100, 0, 0));
  items = importer->activityItems();
  ASSERT_EQ(items.size(), 3u);
  // The running job counts as one before: "c", first in the queue, has 1 before it and "b" has 2.
  // The running row comes after the queued ones.
  EXPECT_EQ(items[0].threadID, "c");
  EXPECT_EQ(items[0].status, "Waiting, 1 before it");
  EXPECT_EQ(items[1].status, "Waiting, 2 before it");
  EXPECT_EQ(items[2].section, ActivityItem::Section::now);
  EXPECT_EQ(items[2].kind, ActivityItem::Kind::running);
  EXPECT_EQ(items[2].threadID, "a");
  EXPECT_EQ(items[2].status, "Scrolling back: 100 of up to 400 messages read");
  EXPECT_EQ(items[2].progress, 0.25);
  // The date of a running row is its start, which equals the present time because the clock has
  // not moved.
  EXPECT_EQ(items[2].date, env.now());
  for (const auto& i : items) EXPECT_FALSE(i.name.has_value());
}

TEST_F(HistoryTest, RecheckRowsCountDownInTimeOrder) {
  importer->recordOutcome(Job{"a", Mode::latest, false}, Result::retrying, "s");  // one try, re-check in 120 s
  // Replaces the re-check at 120 s, so "a" has a single waiting row. Its 61.5 s are rounded up to
  // 1:02, and its one finished try makes the coming one try 2.
  importer->scheduleRetry("a", env.now() + 61500ms);
  importer->scheduleRetry("z", env.now() - 3s);
  importer->scheduleRetry("m", env.now() + 600s);
  auto items = importer->activityItems();
  std::vector<ActivityItem> waiting;
  // The retrying outcome also left a record with a row of its own, so the waiting rows are taken
  // out first. They come by time, not in the order scheduled: z, a, m.
  for (const auto& i : items) {
    if (i.kind == ActivityItem::Kind::waiting) waiting.push_back(i);
  }
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].threadID, "z");
  EXPECT_EQ(waiting[0].status,
            "Checking again in 0:00 (try 1 of 6): Zedadorad web may still be downloading its history.");
  EXPECT_EQ(waiting[1].threadID, "a");
  EXPECT_EQ(waiting[1].status,
            "Checking again in 1:02 (try 2 of 6): Zedadorad web may still be downloading its history.");
  EXPECT_EQ(waiting[2].status,
            "Checking again in 10:00 (try 1 of 6): Zedadorad web may still be downloading its history.");
  EXPECT_EQ(waiting[1].title, "Newest messages");
  EXPECT_EQ(waiting[1].section, ActivityItem::Section::upNext);

  // A damaged far-away time still builds the list.
  importer->scheduleRetry("far", DateFromSecondsSince2001(1e300));
  // Asks for one more row and nothing about its text: 1e300 seconds is beyond what the clock's
  // time point can hold.
  EXPECT_EQ(importer->activityItems().size(), items.size() + 1);
}

TEST_F(HistoryTest, RecordRowsCarryTheResultsTexts) {
  struct Case {
    Result result;
    ActivityItem::Kind kind;
    std::string status;
  };
  std::vector<Case> cases = {
      {Result::done, ActivityItem::Kind::done, "Read 3."},
      {Result::retrying, ActivityItem::Kind::retrying, "Read 3."},
      {Result::needsRestore, ActivityItem::Kind::needsRestore,
       "Read 3. Restore your encrypted chats with your PIN (File \u203a Restore Encrypted Chats\u2026)."},
      {Result::failed, ActivityItem::Kind::failed, "Read 3. It's tried again when you open the chat."},
  };
  for (const auto& c : cases) {
    // The log is not persisted, so a new importer starts without records and the row found below
    // is this case's own.
    importer.reset();
    Make();
    importer->chatOpened("a");
    Turn();
    // Lets the job run for 75.5 s, which the row gives as its duration, while its date is the end
    // of the run.
    env.advance(75500ms);
    Finish(c.result, "Read 3.");
    auto items = importer->activityItems();
    // Looked up by section, since a retrying outcome adds a waiting row beside its record.
    auto done = std::ranges::find_if(items, [](const auto& i) { return i.section == ActivityItem::Section::done; });
    ASSERT_NE(done, items.end());
    EXPECT_EQ(done->kind, c.kind);
    EXPECT_EQ(done->status, c.status);
    EXPECT_EQ(done->threadID, "a");
    EXPECT_EQ(done->date, env.now());
    EXPECT_EQ(done->duration, 75.5);
    EXPECT_FALSE(done->progress.has_value());
  }
}

TEST(HistoryStage, StatusTexts) {
  struct Case {
    Stage stage;
    bool chatListBusy;
    std::string text;
  };
  // An earlier read reports `older`, or `skipped` while it has found nothing older; a latest read
  // reports `fresh`, with a limit of 400 only when there is no coverage to meet. The busy flag
  // changes the text of waitingForPage alone.
  std::vector<Case> cases = {
      {Stage::of(SK::startingWebApp), false, "Starting Zedadorad web\u2026"},
      {Stage::of(SK::waitingForPage), true, "Waiting for the chat list to be read\u2026"},
      {Stage::of(SK::waitingForPage), false, "Waiting for Zedadorad web to finish another task\u2026"},
      {Stage::of(SK::openingChat), false, "Opening the chat on Zedadorad web\u2026"},
      {Stage::of(SK::finding), false, "Waiting for the messages to appear\u2026"},
      {Stage::scrollingBack(Mode::earlier, true, 0, 37, 5), false, "Reading older messages: 37 of 400"},
      {Stage::scrollingBack(Mode::earlier, true, 0, 0, 1250), false, "Scrolling past the 1250 messages imported before\u2026"},
      {Stage::scrollingBack(Mode::latest, true, 12, 0, 0), false, "Scrolling back to the messages imported before: 12 new so far"},
      {Stage::scrollingBack(Mode::latest, false, 12, 0, 0), false, "Scrolling back: 12 of up to 400 messages read"},
      {Stage::rendering(0.5, 250), false, "Reading 250 messages in full (pictures, links, reactions)"},
      {Stage::pictures(3, 9), false, "Copying pictures: message 3 of 9"},
      {Stage::saving(1), false, "Saving 1 messages\u2026"},
      {Stage::saving(2000), false, "Saving 2000 messages\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.stage.statusText(c.chatListBusy), c.text);
}

TEST(HistoryStage, FractionsAndOverallProgress) {
  struct Case {
    Stage stage;
    std::optional<double> fraction;
    double overall;
  };
  // The phases share one scale: scrolling covers 0.1 to 0.65, rendering 0.65 to 0.85, and pictures
  // add 0.12 times their fraction. 200 of 400 messages give 0.1 + 0.55 * 0.5 = 0.375. A phase
  // without a known end has no bar and stands at its start, as has a picture total of 0.
  std::vector<Case> cases = {
      {Stage::of(SK::startingWebApp), std::nullopt, 0.02},
      {Stage::of(SK::waitingForPage), std::nullopt, 0.02},
      {Stage::of(SK::openingChat), std::nullopt, 0.05},
      {Stage::of(SK::finding), std::nullopt, 0.08},
      {Stage::scrollingBack(Mode::earlier, true, 0, 0, 9), std::nullopt, 0.1},
      {Stage::scrollingBack(Mode::earlier, true, 0, 100, 9), 0.25, 0.1 + 0.55 * 0.25},
      {Stage::scrollingBack(Mode::earlier, true, 0, 800, 9), 1.0, 0.65},
      {Stage::scrollingBack(Mode::latest, true, 300, 0, 0), std::nullopt, 0.1},
      {Stage::scrollingBack(Mode::latest, false, 200, 0, 0), 0.5, 0.1 + 0.55 * 0.5},
      {Stage::scrollingBack(Mode::latest, false, 1000, 0, 0), 1.0, 0.65},
      {Stage::rendering(0.5, 10), 0.5, 0.75},
      {Stage::rendering(1.7, 10), 1.0, 0.85},
      {Stage::pictures(0, 0), std::nullopt, 0.85},
      {Stage::pictures(1, 4), 0.25, 0.85 + 0.12 * 0.25},
      {Stage::pictures(6, 4), 1.5, 0.85 + 0.12 * 1.5},  // not clamped
      {Stage::saving(5), std::nullopt, 0.98},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage.statusText());
    // Compared apart from the value, so that a missing fraction is not taken for 0 and the values
    // can be compared with floating-point tolerance.
    EXPECT_EQ(c.stage.fraction().has_value(), c.fraction.has_value());
    if (c.fraction && c.stage.fraction()) {
      EXPECT_DOUBLE_EQ(*c.stage.fraction(), *c.fraction);
    }
    EXPECT_DOUBLE_EQ(c.stage.overallProgress(), c.overall);
  }
}

TEST_F(HistoryTest, FirstReadProgress) {
  importer->mutableSaved().coverage["covered"] = {1, 2};
  importer->enqueue("covered", Mode::latest, true);
  // Queued last and so in front; the turn makes it the running job and leaves "covered" in the
  // queue.
  importer->enqueue("first", Mode::latest, true);
  Turn();  // "first" runs: no coverage, a latest job
  ASSERT_EQ(importer->current()->threadID, "first");
  importer->setStage(Stage::rendering(0.5, 10));
  // Rendering half done: 0.65 + 0.2 * 0.5 = 0.75.
  EXPECT_EQ(importer->firstReadProgress("first"), 0.75);
  importer->enqueue("waiting", Mode::latest, false);
  importer->enqueue("older", Mode::earlier, true);
  // A first read that has not begun shows 0, so its view can already show progress. A covered
  // chat, an earlier job and an unknown chat have no first read and give none.
  EXPECT_EQ(importer->firstReadProgress("waiting"), 0.0);
  EXPECT_EQ(importer->firstReadProgress("covered"), std::nullopt);
  EXPECT_EQ(importer->firstReadProgress("older"), std::nullopt);
  EXPECT_EQ(importer->firstReadProgress("none"), std::nullopt);
}

TEST_F(HistoryTest, ARunningReadThatIsNotTheFirstShowsNoLine) {
  importer->mutableSaved().coverage["a"] = {1, 2};
  importer->chatOpened("a");
  Turn();
  // Decided when the job was taken, so erasing the coverage below does not turn it into a first
  // read.
  EXPECT_FALSE(importer->currentIsFirstRead());
  importer->enqueue("a", Mode::latest, true);
  importer->mutableSaved().coverage.erase("a");  // a queued latest job without coverage would say 0
  // The running job answers for its chat before the queued one is looked at, so no line at 0
  // appears while the chat is being read.
  EXPECT_EQ(importer->firstReadProgress("a"), std::nullopt);
}

}  // namespace history_importer_test
}  // namespace app::web
