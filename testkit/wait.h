// Waiting in tests until something another thread does has happened:
//
//   ASSERT_TRUE(testkit::WaitUntil([&] { return server.Requests() >= 2; }, "two requests arrived"));
//
// The condition is checked again every few milliseconds; the wait ends as soon
// as it holds, or fails with a message naming what never happened once the
// deadline (testkit/deadline.h) has passed. The deadline never decides a pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "testkit/deadline.h"

namespace testkit {

template <class Holds>
::testing::AssertionResult WaitUntil(Holds&& holds, std::string_view what,
                                     std::chrono::milliseconds deadline = kWaitDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::microseconds(200);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) {
      // A last look: the thread may have got there while this one slept.
      if (holds()) break;
      return ::testing::AssertionFailure()
             << "waited " << std::chrono::duration_cast<std::chrono::seconds>(deadline).count()
             << " s, but never: " << what;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testkit
