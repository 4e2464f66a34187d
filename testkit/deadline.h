// How long a test waits for something another thread does before it fails.
//
// Only a failing test ever waits this long, so the deadline is generous: a
// slow, busy machine with two cores under a sanitizer runs instrumented code
// many times slower than a developer's idle one, and a deadline that decides
// a pass there is a flaky test. Tests wait for a signal (an event, a count, a
// recorded call) and use this only as the limit that ends a failing wait.
#pragma once

#include <chrono>

namespace testkit {

// How many times slower than a plain build a sanitizer's build may run. A time
// limit that a test must not reach (a limit under test that only a slow
// machine could meet early) is scaled by it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(30) * kSlowdown;

}  // namespace testkit
