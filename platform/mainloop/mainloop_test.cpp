#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/mainloop/executor.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/timers.h"
#include "testkit/main_loop.h"

namespace platform::mainloop {
namespace {

using testkit::RunUntil;

TEST(MainExecutor, WorkFromManyThreadsRunsOnTheMainThreadInPostingOrder) {
  MainExecutor exec;
  const auto mainThread = std::this_thread::get_id();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offMain{0};
  int total = 0;
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          exec.Post([&, t, i] {
            if (std::this_thread::get_id() != mainThread) offMain++;
            seen[t].push_back(i);
            total++;
          });
        }
      });
    }
  }
  ASSERT_TRUE(RunUntil([&] { return total == kThreads * kEach; }));
  EXPECT_EQ(offMain.load(), 0);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(MainExecutor, ItemsPostedDuringATurnWaitForTheNextSoHigherPrioritySourcesGoFirst) {
  MainExecutor exec;
  std::vector<std::string> order;
  exec.Post([&] {
    order.push_back("a");
    // A higher-priority idle source and an item queued by the first item:
    // the source runs before the item.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer p) {
      static_cast<std::vector<std::string>*>(p)->push_back("idle");
      return G_SOURCE_REMOVE;
    }, &order, nullptr);
    exec.Post([&] { order.push_back("b"); });
  });
  ASSERT_TRUE(RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "idle", "b"}));
}

// A burst of items that each take a millisecond (on a clock the test moves)
// and each ask for a redraw, as a change of the window does: after every
// slice of 4 ms the executor lets the redraw (GTK's drawing priority) run,
// and the items still run in posting order.
TEST(MainExecutor, ABurstYieldsToDrawingAfterEachSlice) {
  int64_t now = 0;
  MainExecutor exec(nullptr, G_PRIORITY_DEFAULT, std::chrono::microseconds(4000), [&] { return now; });
  struct Drawing {
    std::vector<int> ran;
    std::vector<size_t> drawnAfter;  // how many items had run at each redraw
    guint pending = 0;
  } d;
  for (int i = 0; i < 10; ++i) {
    exec.Post([&, i] {
      d.ran.push_back(i);
      now += 1000;
      if (d.pending) return;
      d.pending = g_idle_add_full(G_PRIORITY_HIGH_IDLE + 20, [](gpointer p) -> gboolean {
        auto* drawing = static_cast<Drawing*>(p);
        drawing->pending = 0;
        drawing->drawnAfter.push_back(drawing->ran.size());
        return G_SOURCE_REMOVE;
      }, &d, nullptr);
    });
  }
  ASSERT_TRUE(RunUntil([&] { return d.ran.size() == 10 && !d.pending; }));
  EXPECT_EQ(d.ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(d.drawnAfter, (std::vector<size_t>{4, 8, 10}));
}

// A value that a test completes by hand, awaited by tasks.
struct Gate {
  std::coroutine_handle<> waiter;
  int value = 0;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) { waiter = h; }
  int await_resume() const { return value; }
  void Open(int v) {
    value = v;
    std::exchange(waiter, {}).resume();
  }
};

Task<int> Twice(Gate& g) { co_return 2 * co_await g; }
Task<std::string> Chain(Gate& g, std::vector<std::string>& log) {
  log.push_back("start");
  int v = co_await Twice(g);
  log.push_back("got " + std::to_string(v));
  co_return "done";
}

TEST(Task, StartsAtOnceAndContinuesTheAwaitingTaskWhenTheInnerOneEnds) {
  Gate g;
  std::vector<std::string> log;
  auto t = Chain(g, log);
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  EXPECT_FALSE(t.Done());
  g.Open(21);
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(log.back(), "got 42");
  EXPECT_EQ(t.Get(), "done");
}

TEST(Task, AwaitingAFinishedTaskDoesNotSuspend) {
  auto ready = []() -> Task<int> { co_return 7; };
  auto outer = [&]() -> Task<int> { co_return co_await ready() + 1; };
  auto t = outer();
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(t.Get(), 8);
}

// A task made finished holds its value like one that ran: awaiting it does
// not suspend, and moving it carries the value along.
TEST(Task, AReadyTaskHoldsItsValueWithoutACoroutine) {
  auto ready = Task<std::string>::Ready("seven");
  ASSERT_TRUE(ready.Done());
  EXPECT_EQ(ready.Get(), "seven");
  Task<std::string> moved = std::move(ready);
  EXPECT_TRUE(ready.Done());
  EXPECT_EQ(moved.Get(), "seven");
  auto outer = [&]() -> Task<std::string> {
    auto inner = std::move(moved);
    auto got = co_await inner;
    co_return got + "!";
  };
  auto t = outer();
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(t.Get(), "seven!");
  TaskScope scope;
  scope.Spawn(Task<int>::Ready(1));
  EXPECT_EQ(scope.Running(), 0u);
}

struct Counted {
  int* alive;
  explicit Counted(int* a) : alive(a) { ++*alive; }
  ~Counted() { --*alive; }
};

// Tasks awaiting gates, each holding a counted local, for the cancel tests.
Task<int> Inner(Gate& g, int* alive) {
  Counted c(alive);
  int v = co_await g;
  co_return v;
}
Task<> Outer(Gate& g, int* alive, bool* finished) {
  Counted c(alive);
  auto inner = Inner(g, alive);
  co_await inner;
  *finished = true;
}

TEST(TaskScope, ATaskRunsOnAfterItsCallerAndFreesItselfWhenItEnds) {
  Gate g;
  int alive = 0;
  bool finished = false;
  TaskScope scope;
  scope.Spawn(Outer(g, &alive, &finished));
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(scope.Running(), 1u);
  g.Open(0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(alive, 0);  // the frames and their locals are gone (ASan would see a leak otherwise)
  EXPECT_EQ(scope.Running(), 0u);
}

// Dropping a task, or the scope that runs it, cancels it with the task it
// awaits: their frames go at once and nothing of them runs again.
TEST(TaskScope, GoingCancelsTheTasksAndTheTasksTheyAwait) {
  for (bool scoped : {true, false}) {
    Gate g;
    int alive = 0;
    bool finished = false;
    {
      TaskScope scope;
      auto task = Outer(g, &alive, &finished);
      if (scoped) scope.Spawn(std::move(task));
      EXPECT_EQ(alive, 2);
    }
    EXPECT_EQ(alive, 0) << (scoped ? "scope" : "task");
    EXPECT_FALSE(finished);
  }
}

// A resumption already on its way (a posted ResumeOn) does nothing once its
// task was cancelled.
TEST(TaskScope, ACancelledTaskIsNotResumedByWhatWasPostedForIt) {
  int alive = 0;
  bool finished = false;
  {
    TaskScope scope;
    scope.Spawn([](int* alive, bool* finished) -> Task<> {
      Counted c(alive);
      ResumeOn nextTurn{MainExecutor::Default()};
      co_await nextTurn;
      *finished = true;
    }(&alive, &finished));
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
  bool drained = false;
  MainExecutor::Default().Post([&] { drained = true; });
  ASSERT_TRUE(RunUntil([&] { return drained; }));
  EXPECT_FALSE(finished);
}

// An owner that goes from inside its own task (a window closed by the
// command it runs): the task is not freed under itself but ends at its next
// suspension, and what it awaited then never continues it.
TEST(TaskScope, ATaskWhoseScopeGoesWhileItRunsEndsAtItsNextSuspension) {
  Gate first, second;
  int alive = 0;
  std::vector<std::string> log;
  auto scope = std::make_unique<TaskScope>();
  scope->Spawn([](Gate& first, Gate& second, int* alive, std::vector<std::string>& log,
                  std::unique_ptr<TaskScope>& scope) -> Task<> {
    Counted c(alive);
    co_await first;
    scope.reset();  // the owner goes from inside the task
    log.push_back("ran on");
    co_await second;
    log.push_back("after the owner went");
  }(first, second, &alive, log, scope));
  first.Open(0);
  EXPECT_EQ(scope, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"ran on"});
  EXPECT_EQ(alive, 0);                  // ended at its next suspension
  EXPECT_FALSE(second.waiter);          // and never waited there
}

struct Hop {
  std::thread::id before, after;
  std::atomic<bool> done{false};
};
Task<> HopToMain(Gate& g, MainExecutor& exec, Hop& hop) {
  co_await g;  // resumed by a worker thread
  hop.before = std::this_thread::get_id();
  co_await ResumeOn{exec};
  hop.after = std::this_thread::get_id();
  hop.done = true;
}

TEST(Task, ResumeOnMovesAWorkerThreadContinuationToTheMainThread) {
  MainExecutor exec;
  const auto mainThread = std::this_thread::get_id();
  Hop hop;
  Gate g;
  auto t = HopToMain(g, exec, hop);
  std::thread worker([&] { g.Open(1); });
  worker.join();
  ASSERT_TRUE(RunUntil([&] { return hop.done.load(); }));
  EXPECT_NE(hop.before, mainThread);
  EXPECT_EQ(hop.after, mainThread);
}

TEST(FakeTimers, FireInDueOrderAndCancelledOnesNever) {
  FakeTimers timers;
  std::vector<std::string> fired;
  timers.After(std::chrono::seconds(8), [&] { fired.push_back("8s"); });
  auto cancelled = timers.After(std::chrono::seconds(2), [&] { fired.push_back("cancelled"); });
  timers.After(std::chrono::seconds(1), [&] {
    fired.push_back("1s");
    timers.After(std::chrono::seconds(1), [&] { fired.push_back("1s+1s"); });
  });
  timers.Cancel(cancelled);
  timers.Advance(std::chrono::milliseconds(7999));
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "1s+1s"}));
  timers.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(fired.back(), "8s");
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(LoopTimers, FireOnTheMainContextAndCancelHolds) {
  LoopTimers timers;
  std::vector<int> fired;
  auto c = timers.After(std::chrono::milliseconds(1), [&] { fired.push_back(0); });
  timers.After(std::chrono::milliseconds(5), [&] { fired.push_back(1); });
  timers.After(std::chrono::milliseconds(20), [&] { fired.push_back(2); });
  timers.Cancel(c);
  ASSERT_TRUE(RunUntil([&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(Subject, SubscribersInOrderNoReplayAndUnsubscribingDuringPublish) {
  Subject<int> subject;
  std::vector<std::string> calls;
  subject.Publish(0);  // nobody yet: no replay later
  Subscription second;
  auto first = subject.Subscribe([&](const int& v) {
    calls.push_back("first " + std::to_string(v));
    if (v == 2) second.Cancel();
  });
  second = subject.Subscribe([&](const int& v) { calls.push_back("second " + std::to_string(v)); });
  subject.Publish(1);
  subject.Publish(2);
  subject.Publish(3);
  {
    auto scoped = subject.Subscribe([&](const int& v) { calls.push_back("scoped " + std::to_string(v)); });
  }
  subject.Publish(4);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1", "first 2", "first 3", "first 4"}));
  EXPECT_EQ(subject.SubscriberCount(), 1u);
}

}  // namespace
}  // namespace platform::mainloop
