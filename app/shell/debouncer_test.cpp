/*
 * Drives a Debouncer on a FakeEnv, moving its clock by hand so that start times can be compared to
 * the millisecond. Recorder makes the actions: a run notes the elapsed time, pauses at a Gate if
 * one is set, then counts itself finished. The Gate lets a test hold a run open while it triggers
 * another.
 */
#include "app/shell/debouncer.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <vector>

namespace app::shell {
namespace {

using platform::mainloop::FakeEnv;
using platform::mainloop::Task;
using std::chrono::milliseconds;

// An action that records when it starts and, when `gate` is set, pauses there
// until the test resumes it.
struct Gate {
  // Holds only the latest paused run: a second run overwrites the handle, so a test copies it
  // before letting the next run start.
  std::coroutine_handle<> waiting;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiting = h; }
  void await_resume() const noexcept {}
};

// The actions keep a pointer to the recorder, so it must outlive their runs.
struct Recorder {
  FakeEnv* env;
  std::vector<milliseconds> starts;
  int finished = 0;
  Gate* gate = nullptr;
  Debouncer::Action Action() {
    return [this]() -> Task<> {
      starts.push_back(env->elapsed());
      if (gate) {
        Gate& g = *gate;
        co_await g;
      }
      ++finished;
    };
  }
};

// Triggers come at 0, 1000 and 2500 ms, and the last one counts: 2500 + 2000 = 4500. The clock is
// first taken to 4499 to show that nothing runs early.
TEST(Debouncer, RunsOnceAWholeDelayAfterTheLastTrigger) {
  FakeEnv env;
  Recorder r{&env, {}, 0, nullptr};
  {
    Debouncer idle(env, milliseconds(2000));
  }
  EXPECT_EQ(env.pendingTimers(), 0u);  // making one runs nothing

  Debouncer d(env, milliseconds(2000));
  d.schedule(r.Action());
  env.advance(milliseconds(1000));
  d.schedule(r.Action());
  env.advance(milliseconds(1500));
  d.schedule(r.Action());
  env.advance(milliseconds(1999));
  EXPECT_TRUE(r.starts.empty());
  env.advance(milliseconds(1));
  EXPECT_EQ(r.starts, std::vector{milliseconds(4500)});
  env.advance(milliseconds(10000));
  EXPECT_EQ(r.starts.size(), 1u);

  // A single trigger: once, one delay later.
  d.schedule(r.Action());
  // The trigger came at 14500 ms, hence a start at 16500.
  env.advance(milliseconds(10000));
  EXPECT_EQ(r.starts, (std::vector{milliseconds(4500), milliseconds(16500)}));
}

TEST(Debouncer, TriggerDuringARunningActionRunsItAgainLater) {
  FakeEnv env;
  Gate gate;
  Recorder r{&env, {}, 0, &gate};
  Debouncer d(env, milliseconds(2000));
  d.schedule(r.Action());
  env.advance(milliseconds(2000));
  ASSERT_EQ(r.starts.size(), 1u);
  ASSERT_TRUE(gate.waiting);
  auto first = gate.waiting;

  d.schedule(r.Action());  // the paused action is neither stopped nor restarted
  env.advance(milliseconds(2000));
  EXPECT_EQ(r.starts, (std::vector{milliseconds(2000), milliseconds(4000)}));
  EXPECT_EQ(r.finished, 0);
  auto second = gate.waiting;
  first.resume();
  second.resume();
  EXPECT_EQ(r.finished, 2);
}

// The recorder and env stand outside the block because the run still uses them after the debouncer
// is gone.
TEST(Debouncer, ReleasingTheDebouncerKeepsTheWaitingRun) {
  FakeEnv env;
  Recorder r{&env, {}, 0, nullptr};
  {
    Debouncer d(env, milliseconds(3000));
    d.schedule(r.Action());
  }
  env.advance(milliseconds(3000));
  EXPECT_EQ(r.starts, std::vector{milliseconds(3000)});
  EXPECT_EQ(r.finished, 1);
}

TEST(Debouncer, CancelDropsOnlyTheWaitingRun) {
  FakeEnv env;
  Recorder r{&env, {}, 0, nullptr};
  Debouncer d(env, milliseconds(2000));
  d.cancel();  // nothing waiting: nothing happens
  d.schedule(r.Action());
  env.advance(milliseconds(1000));
  d.cancel();
  env.advance(milliseconds(5000));
  EXPECT_TRUE(r.starts.empty());
  d.schedule(r.Action());  // a later trigger waits a whole delay again
  env.advance(milliseconds(2000));
  // Cancelled at 1000, triggered again at 6000, so the run starts at 8000.
  EXPECT_EQ(r.starts, std::vector{milliseconds(8000)});
}

}  // namespace
}  // namespace app::shell
