/*
 * Checks what ends the waits of ConnectionState and with which result. A table covers waits whose
 * outcome is settled before they begin; the other tests start a waiter on its own thread, change
 * the state or cancel the deadline from the test's thread, and join the waiter before reading its
 * result. Cancelling before the join keeps a missed wake from hanging the test.
 */
#include "kolvanic/internal/connection_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "testkit/deadline.h"
#include "testkit/wait.h"

namespace kolvanic::internal {
namespace {

using namespace std::chrono_literals;

// `ready` is asked before the expected disconnect and the deadline are looked at, so a ready
// connection gives true even when either of them would end the wait.
TEST(ConnectionStateTest, AReadyWaitEndsAtOnceByWhatHoldsAlready) {
  struct Row {
    std::string name;
    bool ready;
    bool expected;
    bool waitEnded;  // the deadline has passed already
    bool result;
  };
  const std::vector<Row> rows = {
      {"ready", true, false, false, true},
      {"ready although a disconnect is expected", true, true, false, true},
      {"ready after the deadline", true, false, true, true},
      {"a disconnect expected", false, true, false, false},
      {"the deadline passed", false, false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionState state(false);
    if (row.expected) state.ExpectDisconnect();
    // A timeout of 0ms stands for a deadline that has passed; the other rows get a long one, so
    // that it is not what ends their wait.
    auto deadline = platform::WithTimeout(platform::Background(), row.waitEnded ? 0ms : testkit::kWaitDeadline);
    EXPECT_EQ(state.WaitReady(deadline, [&] { return row.ready; }), row.result);
  }
}

// A wait that has looked once and found the connection not ready, woken from
// another thread by `wake`.
void ExpectWokenWait(const std::function<void(ConnectionState&, std::atomic<bool>& ready)>& wake, bool result) {
  ConnectionState state(true);
  std::atomic<bool> ready{false};
  std::atomic<int> asked{0};
  std::atomic<bool> ended{false};
  // Starts as the wrong answer, so a wait that never stored its result cannot pass.
  bool got = !result;
  // Ended only after the test's wait, so that only the wake can end it in time.
  auto deadline = platform::WithCancel(platform::Background());
  std::thread waiter([&] {
    got = state.WaitReady(deadline, [&] {
      ++asked;
      return ready.load();
    });
    ended = true;
  });
  // Once `ready` has been asked, the waiter has read its change count; the wake then reaches it
  // asleep or keeps it from falling asleep.
  ASSERT_TRUE(testkit::WaitUntil([&] { return asked.load() > 0; }, "the wait looked once"));
  wake(state, ready);
  EXPECT_TRUE(testkit::WaitUntil([&] { return ended.load(); }, "the wait ended"));
  // Frees a waiter that the wake did not reach, so that the join returns and the failure is
  // reported.
  deadline.Cancel();
  waiter.join();
  EXPECT_EQ(got, result);
}

TEST(ConnectionStateTest, AReadyWaitWakesWhenTheConnectionBecomesReady) {
  ExpectWokenWait(
      [](ConnectionState& state, std::atomic<bool>& ready) {
        // Set before the change is noted: in the reverse order the waiter could ask again, still
        // see false, and sleep with no further change to wake it.
        ready = true;
        state.NoteChange();
      },
      true);
}

TEST(ConnectionStateTest, AReadyWaitEndsWhenADisconnectBecomesExpected) {
  ExpectWokenWait([](ConnectionState& state, std::atomic<bool>&) { state.ExpectDisconnect(); }, false);
}

// `ready` stays false and no change is noted, so only the cancelled deadline can wake this waiter,
// through the subscription that WaitReady makes.
TEST(ConnectionStateTest, AReadyWaitEndsWithItsDeadline) {
  ConnectionState state(true);
  auto deadline = platform::WithCancel(platform::Background());
  std::atomic<int> asked{0};
  std::atomic<bool> ended{false};
  bool got = true;
  std::thread waiter([&] {
    got = state.WaitReady(deadline, [&] {
      ++asked;
      return false;
    });
    ended = true;
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return asked.load() > 0; }, "the wait looked once"));
  deadline.Cancel();
  EXPECT_TRUE(testkit::WaitUntil([&] { return ended.load(); }, "the wait ended"));
  waiter.join();
  EXPECT_FALSE(got);
}

// No wait for the waiter to have started is needed: the event stays set until it is cleared, so
// the result is true whichever thread comes first.
TEST(ConnectionStateTest, AWaiterOfTheExpectedDisconnectWakesWhenItIsSet) {
  ConnectionState state(true);
  std::atomic<bool> ended{false};
  bool got = false;
  auto deadline = platform::WithCancel(platform::Background());
  std::thread waiter([&] {
    got = state.WaitExpectedDisconnect(deadline);
    ended = true;
  });
  state.ExpectDisconnect();
  EXPECT_TRUE(testkit::WaitUntil([&] { return ended.load(); }, "the waiter woke"));
  deadline.Cancel();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(state.DisconnectExpected());
}

TEST(ConnectionStateTest, AClearedExpectedDisconnectIsWaitedForAgain) {
  ConnectionState state(true);
  state.ExpectDisconnect();
  state.ClearExpectedDisconnect();
  EXPECT_FALSE(state.DisconnectExpected());
  // With the event cleared, only the 1ms timeout can end this wait, which gives false.
  EXPECT_FALSE(state.WaitExpectedDisconnect(platform::WithTimeout(platform::Background(), 1ms)));
}

}  // namespace
}  // namespace kolvanic::internal
