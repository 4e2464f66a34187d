/*
 * Tests simulated time, coroutine pauses and object lifetimes together. Most tests start a task
 * that pauses on a FakeEnv, move time with advance, and compare what the task noted with the
 * clock. Work that goes through the main loop needs RunUntil or Drain instead, since advance does
 * not turn that loop. The lifetime tests end the callee, the awaiter or neither during a pause and
 * count live coroutine frames and pending timers to see that nothing stays behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/sleep.h"
#include "platform/mainloop/task.h"
#include "testkit/main_loop.h"

namespace platform::mainloop {
namespace {

using testkit::Drain;
using testkit::RunUntil;

using std::chrono::milliseconds;

// Each sleeper pauses for its durations in turn and notes the clock (ms since
// the start) each time it wakes.
Task<> Sleeper(Env& env, std::vector<milliseconds> pauses, std::vector<int64_t>& woke, int64_t start) {
  // The pauses are taken by value, so they live in the coroutine's frame across suspensions. env
  // and woke are references and must outlive the task.
  for (auto d : pauses) {
    Sleep pause{env, d};
    co_await pause;
    woke.push_back(env.nowMillis() - start);
  }
}

TEST(FakeEnv, TimersRunWithTheClockAtTheirDueTime) {
  struct Case {
    std::string name;
    std::vector<std::vector<milliseconds>> sleepers;
    std::vector<milliseconds> advances;
    std::vector<std::vector<int64_t>> woke;  // per sleeper, the clock at each wake
    int64_t nowAfter;
  };
  const std::vector<Case> cases = {
      {"one pause, one step", {{milliseconds(500)}}, {milliseconds(1000)}, {{500}}, 1000},
      {"a step short of the due time", {{milliseconds(500)}}, {milliseconds(499)}, {{}}, 499},
      {"pauses set by a woken task run in the same step",
       {{milliseconds(100), milliseconds(200), milliseconds(300)}}, {milliseconds(1000)}, {{100, 300, 600}}, 1000},
      {"two sleepers interleave in due order",
       {{milliseconds(300), milliseconds(300)}, {milliseconds(100), milliseconds(400)}},
       {milliseconds(250), milliseconds(750)}, {{300, 600}, {100, 500}}, 1000},
      {"a zero pause runs in a zero step", {{milliseconds(0)}}, {milliseconds(0)}, {{0}}, 0},
      {"steps add up", {{milliseconds(1000)}}, {milliseconds(400), milliseconds(400), milliseconds(400)}, {{1000}}, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    const int64_t start = env.nowMillis();
    const int64_t monotonicStart = env.monotonic();
    // Sized before any task starts, because each task keeps a reference to its element and growing
    // the vector would leave it dangling.
    std::vector<std::vector<int64_t>> woke(c.sleepers.size());
    std::vector<Task<>> tasks;
    for (size_t i = 0; i < c.sleepers.size(); ++i) tasks.push_back(Sleeper(env, c.sleepers[i], woke[i], start));
    // In the interleaving case the step of 250 wakes the second sleeper at 100, which then sets a
    // timer for 500. The step of 750 wakes them at 300, 500 and 600, though the clock ends at
    // 1000.
    for (auto step : c.advances) env.advance(step);
    EXPECT_EQ(woke, c.woke);
    EXPECT_EQ(env.nowMillis() - start, c.nowAfter);
    EXPECT_EQ(env.clock()->NowMillis() - start, c.nowAfter);  // the older seam shows the same time
    // monotonic counts microseconds, the table milliseconds.
    EXPECT_EQ((env.monotonic() - monotonicStart) / 1000, c.nowAfter);
  }
}

TEST(FakeEnv, TimersOfOneDueTimeRunInTheOrderTheyWereSetAndCancelledOnesNever) {
  FakeEnv env;
  std::vector<std::string> ran;
  env.after(milliseconds(10), [&] { ran.push_back("a"); });
  auto b = env.after(milliseconds(10), [&] { ran.push_back("b"); });
  // Set through the older Timers interface, which forwards to the same environment, so it takes
  // its place in the order behind a.
  env.timers().After(milliseconds(10), [&] { ran.push_back("c"); });
  env.after(milliseconds(5), [&] { ran.push_back("early"); });
  env.cancel(b);
  env.advance(milliseconds(10));
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "a", "c"}));
  EXPECT_EQ(env.pendingTimers(), 0u);
}

TEST(FakeEnv, PostedAndIdleWorkRunsOnTheMainLoopAndIdleWorkCanBeCancelled) {
  FakeEnv env;
  std::vector<std::string> ran;
  env.post([&] { ran.push_back("posted"); });
  env.idle(G_PRIORITY_DEFAULT_IDLE, [&] { ran.push_back("idle"); });
  auto dropped = env.idle(G_PRIORITY_DEFAULT_IDLE, [&] { ran.push_back("dropped"); });
  // The id is not one of the fake timers, so the cancel has to reach the real loop.
  env.cancel(dropped);
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 2; }));
  // Turns the loop once more, so that a dropped call still queued would run and show up in the
  // comparison.
  Drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "idle"}));
}

TEST(Sleep, ATaskCancelledWhilePausingTakesItsTimerBack) {
  struct Case {
    std::string name;
    bool throughScope;
  };
  for (const auto& c : std::vector<Case>{{"the task is dropped", false}, {"its scope goes", true}}) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    std::vector<int64_t> woke;
    {
      TaskScope scope;
      auto task = Sleeper(env, {milliseconds(1000)}, woke, 0);
      // Calling Sleeper already runs it up to its first pause, so the timer is set before the task
      // is handed to the scope.
      ASSERT_EQ(env.pendingTimers(), 1u);
      // Once moved, the task belongs to the scope and is cancelled by the scope's end. Otherwise
      // the local variable destroys it at the same closing brace.
      if (c.throughScope) scope.Spawn(std::move(task));
    }
    EXPECT_EQ(env.pendingTimers(), 0u);
    env.advance(milliseconds(2000));
    EXPECT_TRUE(woke.empty());
  }
}

TEST(Sleep, OnTheLoopEnvResumesOnTheMainLoop) {
  LoopEnv env;
  std::vector<int64_t> woke;
  auto task = Sleeper(env, {milliseconds(1)}, woke, 0);
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(woke.size(), 1u);
}

// An object that returns tasks touching its own state after a pause.
struct Callee {
  Env& env;
  int value = 42;
  // Shared with the test, which still reads the count after the object itself is gone.
  std::shared_ptr<int> framesLive = std::make_shared<int>(0);
  // Members are destroyed in reverse order, so as the last one this ends the bound tasks while the
  // state they use still exists.
  Lifetime lifetime;  // last

  Task<Result<int>> answer(milliseconds after) { return lifetime.bind(run(after)); }
  Task<Result<int>> run(milliseconds after) {
    struct Frame {
      // Counts the frame as live from the start of run until it returns or is destroyed while
      // paused, since both run the destructor.
      std::shared_ptr<int> live;
      explicit Frame(std::shared_ptr<int> l) : live(std::move(l)) { ++*live; }
      ~Frame() { --*live; }
    } frame(framesLive);
    Sleep pause{env, after};
    co_await pause;
    co_return value;  // reads the object: only safe while it lives
  }
};

Task<> Ask(Callee& callee, milliseconds after, std::optional<Result<int>>& got) {
  auto answer = callee.answer(after);
  // callee may be gone when this resumes, so nothing after it touches the object.
  auto r = co_await answer;
  got = std::move(r);
}

TEST(Lifetime, TheAwaiterOfABoundTaskGetsItsResultOrErrGoneWhenTheCalleeWentFirst) {
  enum class Then { calleeStays, calleeGoes, awaiterGoes };
  struct Case {
    std::string name;
    Then then;
  };
  const std::vector<Case> cases = {
      {"the callee stays: its answer", Then::calleeStays},
      {"the callee goes while awaited: ErrGone, its task freed", Then::calleeGoes},
      {"the awaiter goes first: the callee's task is cancelled", Then::awaiterGoes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    auto callee = std::make_unique<Callee>(env);
    auto framesLive = callee->framesLive;
    std::optional<Result<int>> got;
    // Held by pointer so that a case can destroy the awaiting task midway. Ask has by now run as
    // far as the callee's pause, which is why one frame is live.
    auto task = std::make_unique<Task<>>(Ask(*callee, milliseconds(100), got));
    ASSERT_EQ(*framesLive, 1);
    switch (c.then) {
      case Then::calleeStays:
        env.advance(milliseconds(100));
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, 42);
        break;
      case Then::calleeGoes:
        callee.reset();
        EXPECT_EQ(*framesLive, 0);        // the callee's task went with it
        EXPECT_EQ(env.pendingTimers(), 0u);  // and took its timer back
        // Passes the old due time: a timer left behind would now resume a frame that has been
        // freed.
        env.advance(milliseconds(100));
        ASSERT_TRUE(RunUntil([&] { return got.has_value(); }));  // a later turn
        ASSERT_FALSE(got->has_value());
        EXPECT_TRUE(Is(got->error(), ErrGone));
        break;
      case Then::awaiterGoes:
        // Destroying Ask's frame destroys the bound task it holds, and that must reach through to
        // the callee's own frame and timer.
        task.reset();
        EXPECT_EQ(*framesLive, 0);
        EXPECT_EQ(env.pendingTimers(), 0u);
        env.advance(milliseconds(100));
        // Both time and the loop have moved on by here, so a late result would have had its chance
        // to arrive.
        Drain();
        EXPECT_FALSE(got.has_value());
        break;
    }
    EXPECT_EQ(*framesLive, 0);
  }
}

TEST(Lifetime, AFinishedTaskPassesThroughAndGuardedCallbacksStopWhenItEnds) {
  Lifetime lifetime;
  // A task that is already finished stays finished when bound, so its value can be read without
  // turning the loop.
  auto ready = lifetime.bind(Task<Result<int>>::Ready(7));
  ASSERT_TRUE(ready.Done());
  EXPECT_EQ(*ready.Get(), 7);

  int calls = 0;
  auto callback = lifetime.guard([&calls](int n) { calls += n; });
  auto token = lifetime.token();
  callback(2);
  EXPECT_TRUE(token.alive());
  lifetime.end();
  // Does nothing after the end: calls stays 2, where a call let through would make it 5.
  callback(3);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(token.alive());
}

TEST(Lifetime, AGuardedCallThatReturnsATaskGivesOneFinishedOnceItEnds) {
  Lifetime lifetime;
  int calls = 0;
  auto result = lifetime.guard([&calls] {
    ++calls;
    return Task<Result<int>>::Ready(7);
  });
  auto optional = lifetime.guard([&calls] {
    ++calls;
    return Task<std::optional<int>>::Ready(7);
  });
  lifetime.end();
  // Awaitable as any finished task: a failure for a Result, a value-initialised value otherwise.
  auto gone = result();
  ASSERT_TRUE(gone.Done());
  ASSERT_FALSE(gone.Get().has_value());
  EXPECT_TRUE(Is(gone.Get().error(), ErrGone));
  auto nothing = optional();
  ASSERT_TRUE(nothing.Done());
  EXPECT_EQ(nothing.Get(), std::nullopt);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace platform::mainloop
