/*
 * Checks the limits, ordering, cancelling and joining of the three thread owners in tasks.h. Many
 * of the tests make jobs block on an event, a context or a Blocker, so that the state to be
 * checked holds still until the test releases them. In the KeyedPool tests the Blocker is declared
 * before the pool, so the pool is destroyed, and its workers joined, while what the jobs point to
 * still exists.
 */
#include "platform/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/sync.h"
#include "testkit/deadline.h"
#include "testkit/wait.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(TaskGroup, CloseCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup g("test");
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(g.Go("waiter", [&](const Context& ctx) {
        ctx.Wait();
        ended++;
      }));
    }
    // Each task blocks until the group is cancelled, so all four still count here however the
    // threads are scheduled.
    EXPECT_EQ(g.Running(), 4u);
  }  // the destructor cancels and joins
  EXPECT_EQ(ended.load(), 4);
}

TEST(TaskGroup, FinishedTasksAreJoinedWhenTheGroupIsNextUsed) {
  TaskGroup g("test");
  Event done;
  ASSERT_TRUE(g.Go("quick", [&](const Context&) { done.Set(); }));
  done.Wait();
  // The event is set inside the task's body, before the group marks the task finished, so the
  // event alone would not guarantee a count of 0.
  g.Wait();
  EXPECT_EQ(g.Running(), 0u);
  // The group stays usable after Wait.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(g.Go("again", [&](const Context&) { ran = true; }));
  g.Wait();
  EXPECT_TRUE(ran);
}

TEST(TaskGroup, RefusesWorkAfterCloseAndFollowsItsParent) {
  Context parent = WithCancel(Background());
  TaskGroup g("test", parent);
  Event started;
  ASSERT_TRUE(g.Go("waiter", [&](const Context& ctx) {
    started.Set();
    ctx.Wait();
  }));
  started.Wait();
  parent.Cancel();
  g.Wait();  // returns only because the parent's cancel reached the task
  g.Close();
  auto st = g.Go("late", [](const Context&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTaskGroupClosed));
}

TEST(TaskGroup, WaitCoversTasksStartedByTasks) {
  std::atomic<int> ran{0};
  TaskGroup g("test");
  ASSERT_TRUE(g.Go("parent", [&](const Context&) {
    ran++;
    EXPECT_TRUE(g.Go("child", [&](const Context&) { ran++; }));
  }));
  g.Wait();  // the child was started before its parent finished
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPool, RunsEveryJobOnAtMostTheCapOfThreads) {
  constexpr int kJobs = 200;
  std::atomic<int> done{0}, running{0}, peak{0};
  {
    WorkerPool pool("test", 4);
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        int now = ++running;
        int p = peak.load();
        // A failed exchange reloads p, so the loop ends when peak holds now or a higher value
        // written by another job.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        --running;
        ++done;
      }));
    }
    EXPECT_LE(pool.Workers(), 4u);
  }
  // The destructor's Close lets the workers drain the queue, so all 200 jobs have run by now.
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(peak.load(), 4);
}

TEST(WorkerPool, SubmitWaitsWhileEveryWorkerIsBusy) {
  WorkerPool pool("test", 1);
  Event release, firstStarted;
  ASSERT_TRUE(pool.Submit([&] {
    firstStarted.Set();
    release.Wait();
  }));
  // Once the first job runs, idle_ and the queue length are both 0, so the second Submit finds 0 <
  // 0 false and waits until the worker has come back.
  firstStarted.Wait();
  std::atomic<bool> submitted{false};
  std::thread submitter([&] {
    EXPECT_TRUE(pool.Submit([] {}));
    submitted = true;
  });
  // The second submit can only return after the one worker is free again.
  EXPECT_FALSE(submitted.load());
  release.Set();
  submitter.join();
  EXPECT_TRUE(submitted.load());
  pool.Close();
  auto st = pool.Submit([] {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTaskGroupClosed));
}

// A job that holds its worker until the test releases it, counting how many run at once.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, peak = 0, ran = 0;
  std::vector<std::string> order;  // the value each job carried, in the order they started

  std::function<void(const Context&)> Job(std::string value) {
    // The job ignores its context, so Open must come before the pool is closed or destroyed;
    // otherwise the join waits for a job that does not end.
    return [this, value = std::move(value)](const Context&) {
      std::unique_lock lock(mu);
      order.push_back(value);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++ran;
      cv.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until `n` jobs hold workers at once.
  ::testing::AssertionResult WaitRunning(int n) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, testkit::kWaitDeadline, [&] { return running >= n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never " << n << " jobs at once, only " << running;
  }
  ::testing::AssertionResult WaitRan(int n) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, testkit::kWaitDeadline, [&] { return ran >= n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never " << n << " jobs done, only " << ran;
  }
};

TEST(KeyedPool, CoalescesPerKeyAndKeepsOneKeyOffItself) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> submits;  // key, value; after the first one started
    std::vector<std::string> expectOrder;                      // values that ran, in order
  } cases[] = {
      {"the newest waiting job of a key wins", {{"a", "a2"}, {"a", "a3"}, {"a", "a4"}}, {"a1", "a4"}},
      {"other keys are not coalesced", {{"b", "b1"}, {"c", "c1"}, {"b", "b2"}}, {"a1", "b2", "c1"}},
      {"a key's next job queues behind other keys", {{"a", "a2"}, {"b", "b1"}}, {"a1", "b1", "a2"}},
  };
  // One worker makes the order predictable. In the second case b2 takes over b1's place ahead of
  // c1; in the third a2 stays out of the start order until a1 ends, by which time b is already in
  // it, so b1 goes first.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Blocker b;
    KeyedPool pool("test", 1, 16);
    ASSERT_TRUE(pool.Submit("a", b.Job("a1")));
    // The first job must be running before the others are submitted; while it still waited, a2
    // would replace it.
    ASSERT_TRUE(b.WaitRunning(1));
    for (const auto& [key, value] : tc.submits) ASSERT_TRUE(pool.Submit(key, b.Job(value)));
    // In the first case this is one running and one waiting job, 2 in all, as a4 has replaced a2
    // and a3.
    EXPECT_EQ(pool.Pending(), tc.expectOrder.size());
    b.Open();
    ASSERT_TRUE(b.WaitRan(static_cast<int>(tc.expectOrder.size())));
    pool.Close();
    // Close has joined the worker, so order and peak can be read without the lock.
    EXPECT_EQ(b.order, tc.expectOrder);
    EXPECT_EQ(b.peak, 1);
  }
}

TEST(KeyedPool, RunsAtMostItsWorkersAndNeverMakesTheCallerWait) {
  constexpr int kWorkers = 3, kKeys = 200;
  Blocker b;
  // There is waiting room for all 200 keys, so no Submit is refused even if no worker has taken a
  // job yet. Later 3 jobs run and 197 wait, which Pending reports as 200.
  KeyedPool pool("test", kWorkers, kKeys);
  // Every job blocks, so a Submit that waited for a free worker would never return.
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(pool.Submit(std::to_string(i), b.Job(std::to_string(i))));
  ASSERT_TRUE(b.WaitRunning(kWorkers));
  EXPECT_EQ(pool.Workers(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(pool.Pending(), static_cast<size_t>(kKeys));
  b.Open();
  ASSERT_TRUE(b.WaitRan(kKeys));
  EXPECT_EQ(b.peak, kWorkers);
  EXPECT_EQ(pool.Workers(), static_cast<size_t>(kWorkers));
  // A job raises ran before its worker lowers running_, so Pending can lag behind WaitRan and has
  // to be polled.
  ASSERT_TRUE(testkit::WaitUntil([&] { return pool.Pending() == 0; }, "every job was counted done"));
}

TEST(KeyedPool, RefusesWhenFullOrClosedAndCloseDropsWaitingJobs) {
  Blocker b;
  auto captured = std::make_shared<int>(0);
  std::atomic<bool> droppedRan{false};
  KeyedPool pool("test", 1, 2);
  ASSERT_TRUE(pool.Submit("run", [&](const Context& ctx) {
    {
      std::lock_guard lock(b.mu);
      ++b.running;
      b.cv.notify_all();
    }
    ctx.Wait();  // ends only when Close cancels
  }));
  // The running job no longer counts as waiting, so w1 and w2 fill both places and w3 is the first
  // to be refused.
  ASSERT_TRUE(b.WaitRunning(1));
  ASSERT_TRUE(pool.Submit("w1", [&droppedRan, captured](const Context&) { droppedRan = true; }));
  ASSERT_TRUE(pool.Submit("w2", [&droppedRan](const Context&) { droppedRan = true; }));
  ASSERT_TRUE(pool.Submit("w2", [&droppedRan](const Context&) { droppedRan = true; }));  // replaces, takes no room
  auto full = pool.Submit("w3", [](const Context&) {});
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrPoolFull));

  pool.Close();
  EXPECT_FALSE(droppedRan.load());
  EXPECT_EQ(captured.use_count(), 1);  // the dropped job's captures were released
  auto closed = pool.Submit("late", [](const Context&) {});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrTaskGroupClosed));
}
