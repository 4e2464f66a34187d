#include "platform/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/sync.h"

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
    EXPECT_EQ(g.Running(), 4u);
  }  // the destructor cancels and joins
  EXPECT_EQ(ended.load(), 4);
}

TEST(TaskGroup, FinishedTasksAreJoinedWhenTheGroupIsNextUsed) {
  TaskGroup g("test");
  Event done;
  ASSERT_TRUE(g.Go("quick", [&](const Context&) { done.Set(); }));
  done.Wait();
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
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        --running;
        ++done;
      }));
    }
    EXPECT_LE(pool.Workers(), 4u);
  }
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
