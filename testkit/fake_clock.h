// Moving a platform::FakeClock in steps while other threads wait on it:
//
//   auto moved = testkit::AdvanceUntil(*clock, [&] { return server.Pings() >= 1; }, 500ms);
//
// Time moves on only once what a step set off (a sleeper woken, a timer run)
// waits on the clock again, or the condition holds, so a busy machine cannot
// make a step skip past the code under test. The wall deadline only ends a
// test that would otherwise fail.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/base/clock.h"
#include "testkit/wait.h"

namespace testkit {

// Waits until at least `n` waits on `clock` are in progress.
inline ::testing::AssertionResult WaitForClockWaiters(platform::FakeClock& clock, size_t n = 1) {
  return WaitUntil([&] { return clock.Waiting() >= n; }, "the code under test waits on the clock");
}

// Moves `clock` in steps of `step` until `done` holds or `limit` has passed;
// gives how far it moved. `busy`, when given, counts work in progress beside
// the clock (e.g. running tasks): a step that set some off waits until the
// count is back where it was.
template <class Pred>
std::chrono::milliseconds AdvanceUntil(platform::FakeClock& clock, Pred done, std::chrono::milliseconds step,
                                       std::chrono::milliseconds limit, std::function<size_t()> busy = nullptr) {
  if (!busy) busy = [] { return size_t{0}; };
  std::chrono::milliseconds moved{0};
  while (!done() && moved < limit) {
    const size_t waiting = clock.Waiting();
    const uint64_t begun = clock.WaitsBegun();
    const auto busyBefore = busy();
    const size_t ended = clock.Advance(step);
    moved += step;
    if (ended == 0) continue;
    // Each wait the step ended is followed by a new one (the next sleep, the
    // next deadline) unless the condition now holds; what the woken code
    // started on the side has ended.
    auto settled = WaitUntil(
        [&] {
          return done() ||
                 (clock.WaitsBegun() >= begun + ended && clock.Waiting() >= waiting && busy() <= busyBefore);
        },
        "the code woken by the fake clock waits on it again");
    if (!settled) {
      ADD_FAILURE() << settled.message();
      break;
    }
  }
  return moved;
}

}  // namespace testkit
