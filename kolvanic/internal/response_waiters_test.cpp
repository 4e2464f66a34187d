/*
 * Plays both sides of the waiters: the asker that registers and pops, and the frame reader that
 * delivers. Single-threaded tests cover matching, timeout, replacement and a lost connection,
 * mostly by looking at the count and popping without blocking. The last test runs several askers
 * against one reader to check that answers do not get mixed up.
 */
#include "kolvanic/internal/response_waiters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "testkit/deadline.h"

namespace kolvanic::internal {
namespace {

using binary::Node;
using namespace std::chrono_literals;

Node Answer(const std::string& tag, const std::string& id) { return Node{tag, {{"id", id}}, {}}; }

TEST(ResponseWaitersTest, AnAnswerReachesOnlyTheWaiterOfItsID) {
  struct Row {
    std::string name;
    Node answer;
    bool taken;
  };
  // The waiter is registered under "a". Rows that are not taken must leave it registered, so the
  // count stays at 1 and its queue stays empty.
  const std::vector<Row> rows = {
      {"an iq answer", Answer("iq", "a"), true},
      {"an ack", Answer("ack", "a"), true},
      {"another ID", Answer("iq", "b"), false},
      {"another tag", Answer("message", "a"), false},
      {"no ID", Node{"iq", {}, {}}, false},
      {"an ID that is not text", Node{"iq", {{"id", int64_t(1)}}, {}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ResponseWaiters waiters;
    auto w = waiters.Wait("a");
    EXPECT_EQ(waiters.Count(), 1u);
    EXPECT_EQ(waiters.Deliver(row.answer), row.taken);
    EXPECT_EQ(waiters.Count(), row.taken ? 0u : 1u);
    auto got = w->TryPop();
    EXPECT_EQ(got.has_value(), row.taken);
    if (got) {
      EXPECT_EQ(got->Tag, row.answer.Tag);
    }
    // A waiter takes one answer: the second is nobody's.
    EXPECT_FALSE(waiters.Deliver(Answer("iq", "a")) && row.taken);
  }
}

TEST(ResponseWaitersTest, AWaitThatTimesOutIsCancelledAndALateAnswerIsNobodys) {
  ResponseWaiters waiters;
  auto w = waiters.Wait("slow");
  auto wait = platform::WithTimeout(platform::Background(), 1ms);
  // Nothing is delivered, so the wait ends with its context after a millisecond and gives no node.
  EXPECT_FALSE(w->Pop(wait).has_value());
  waiters.Cancel("slow", w);
  EXPECT_EQ(waiters.Count(), 0u);
  EXPECT_TRUE(waiters.IDs().empty());
  EXPECT_FALSE(waiters.Deliver(Answer("iq", "slow")));
  EXPECT_FALSE(w->TryPop().has_value());
}

TEST(ResponseWaitersTest, CancellingAReplacedWaiterLeavesTheNewOne) {
  ResponseWaiters waiters;
  auto old = waiters.Wait("x");
  auto fresh = waiters.Wait("x");
  // The old waiter no longer owns "x", so this closes it but must leave the map as it is.
  waiters.Cancel("x", old);
  EXPECT_EQ(waiters.IDs(), std::vector<std::string>{"x"});
  EXPECT_TRUE(waiters.Deliver(Answer("iq", "x")));
  EXPECT_TRUE(fresh->TryPop().has_value());
}

TEST(ResponseWaitersTest, ALostConnectionReachesEveryWaiter) {
  ResponseWaiters waiters;
  auto a = waiters.Wait("a");
  auto b = waiters.Wait("b");
  // Filled by hand, since Deliver would also forget the waiter and Clear would then not meet it.
  ASSERT_TRUE(b->TryPush(Answer("iq", "b")));  // full: it is closed instead
  waiters.Clear(Node{"xmlstreamend", {}, {}});
  EXPECT_EQ(waiters.Count(), 0u);
  EXPECT_TRUE(waiters.IDs().empty());
  auto got = a->TryPop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tag, "xmlstreamend");
  EXPECT_FALSE(waiters.Deliver(Answer("iq", "a")));
}

TEST(ResponseWaitersTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  ResponseWaiters waiters;
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> askers;
  // One element per thread, each written only by its own thread and read after the joins, so no
  // lock is needed.
  std::vector<int> answered(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        auto w = waiters.Wait(id);
        auto got = w->Pop(platform::WithTimeout(platform::Background(), testkit::kWaitDeadline));
        // The ID is compared as well, so an answer meant for another request would not be counted.
        if (got && got->Attrs.at("id") == binary::AttrValue(id)) ++answered[t];
      }
    });
  }
  // The reader answers whatever is awaited until every asker is done.
  int delivered = 0;
  // Bounds the loop if an answer is lost; the askers' own waits have a limit too, so the joins
  // below still finish.
  const auto giveUp = std::chrono::steady_clock::now() + testkit::kWaitDeadline;
  while (delivered < kThreads * kEach && std::chrono::steady_clock::now() < giveUp) {
    // IDs returns a copy and lets go of the lock, so Deliver can take it. Each true adds one, up
    // to 4 * 100 = 400.
    for (const auto& id : waiters.IDs()) delivered += waiters.Deliver(Answer("iq", id));
    std::this_thread::yield();
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(answered, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(waiters.Count(), 0u);
}

}  // namespace
}  // namespace kolvanic::internal
