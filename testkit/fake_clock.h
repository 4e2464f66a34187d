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
// gives how far it moved. `quiet`, when given, tells that nothing but the
// clock moves the code on (no answer on its way, no event still being
// handed out): each step waits for it first, and for the code to wait on the
// clock, since a step nobody waits for moves nothing on and a busy machine
// could otherwise use up `limit` before the code got to its next wait.
template <class Pred>
std::chrono::milliseconds AdvanceUntil(platform::FakeClock& clock, Pred done, std::chrono::milliseconds step,
                                       std::chrono::milliseconds limit, std::function<bool()> quiet = nullptr) {
  std::chrono::milliseconds moved{0};
  while (!done() && moved < limit) {
    if (quiet) {
      auto still = WaitUntil([&] { return done() || (quiet() && clock.Waiting() > 0); },
                            "the code under test waits on nothing but the clock");
      if (!still) {
        ADD_FAILURE() << still.message() << " (" << clock.Describe() << ")";
        break;
      }
      if (done()) break;
    }
    const size_t waiting = clock.Waiting();
    const uint64_t begun = clock.WaitsBegun();
    const size_t ended = clock.Advance(step);
    moved += step;
    if (ended == 0) continue;
    // Each wait the step ended is followed by a new one (the next sleep, the
    // next deadline) unless the condition now holds. A wait that went away
    // without the clock (a request answered, a handler's watchdog) is not
    // waited for again, so only some wait must be left.
    auto settled = WaitUntil(
        [&] { return done() || (clock.WaitsBegun() >= begun + ended && clock.Waiting() > 0); },
        "the code woken by the fake clock waits on it again");
    if (!settled) {
      ADD_FAILURE() << settled.message() << " (waits begun " << begun << " -> " << clock.WaitsBegun() << ", ended "
                    << ended << ", waiting " << waiting << " -> " << clock.Waiting() << ", moved " << moved.count() << " ms; " << clock.Describe() << ")";
      break;
    }
  }
  return moved;
}

}  // namespace testkit
