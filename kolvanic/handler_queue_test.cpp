/*
 * Drives the queue from a second thread and checks its blocking, its doubled limit and its release
 * on cancel or close. Writer does the puts that may block while the test thread takes nodes. The
 * tests wait for WaitingReaders to reach 1 before they act, which proves that the writer sleeps
 * inside Put and is not still on its way there.
 */
#include "kolvanic/handler_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testkit/wait.h"

namespace kolvanic {
namespace {

binary::Node N(int i) { return binary::Node{"n", {{"i", std::to_string(i)}}, {}}; }
std::string I(const std::optional<binary::Node>& n) { return n ? std::get<std::string>(n->Attrs.at("i")) : "none"; }

// Puts nodes on a thread of its own; `put` counts those queued.
struct Writer {
  // ctx is captured by copy, since the default argument may be a temporary that is gone once the
  // constructor returns.
  explicit Writer(HandlerQueue& q, int from, int to, const platform::Context& ctx = platform::Background()) {
    t = std::thread([&q, from, to, ctx, this] {
      for (int i = from; i < to; ++i) {
        if (!q.Put(ctx, N(i))) break;
        ++put;
      }
      done = true;
    });
  }
  // The join returns only once the last Put has, so room, a cancel or a close must come first.
  ~Writer() { t.join(); }
  std::atomic<int> put{0};
  std::atomic<bool> done{false};
  std::thread t;
};

TEST(HandlerQueueTest, AFullQueueHoldsTheWriterUntilANodeIsTaken) {
  HandlerQueue q(2, nullptr);
  Writer w(q, 0, 3);
  ASSERT_TRUE(testkit::WaitUntil([&] { return q.WaitingReaders() == 1; }, "the third node waits"));
  EXPECT_EQ(w.put, 2);
  EXPECT_EQ(I(q.Take(platform::Background())), "0");
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.done.load(); }, "the third node went in"));
  EXPECT_EQ(I(q.TryTake()), "1");
  EXPECT_EQ(I(q.TryTake()), "2");
  EXPECT_EQ(I(q.TryTake()), "none");
}

TEST(HandlerQueueTest, WhileAnAnswerIsAwaitedTheWriterGoesOnToTwiceTheCapacity) {
  std::atomic<bool> awaited{false};
  HandlerQueue q(2, [&] { return awaited.load(); });
  Writer w(q, 0, 5);
  ASSERT_TRUE(testkit::WaitUntil([&] { return q.WaitingReaders() == 1; }, "the third node waits"));
  awaited = true;
  // Setting awaited notifies nobody; the sleeping writer looks at the limit again because of this
  // call.
  q.Wake();
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.put == 4 && q.WaitingReaders() == 1; }, "the fifth node waits"));
  // The fifth node may go in as soon as the first is taken, yet it stays behind 1, 2 and 3.
  for (const char* want : {"0", "1", "2", "3"}) EXPECT_EQ(I(q.TryTake()), want);
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.done.load(); }, "the fifth node went in"));
  EXPECT_EQ(I(q.TryTake()), "4");
}

TEST(HandlerQueueTest, AWaitingWriterLetsGoWhenItsContextEndsOrTheQueueCloses) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "cancelled");
    HandlerQueue q(1, nullptr);
    auto ctx = platform::WithCancel(platform::Background());
    {
      Writer w(q, 0, 2, ctx);
      ASSERT_TRUE(testkit::WaitUntil([&] { return q.WaitingReaders() == 1; }, "the second node waits"));
      if (close) {
        q.Close();
      } else {
        ctx.Cancel();
      }
      ASSERT_TRUE(testkit::WaitUntil([&] { return w.done.load(); }, "the writer let go"));
      EXPECT_EQ(w.put, 1);
    }
    // The node queued before the cancel or close can still be taken; the one that waited was
    // dropped.
    EXPECT_EQ(I(q.TryTake()), "0");
    EXPECT_EQ(I(q.TryTake()), "none");
  }
}

}  // namespace
}  // namespace kolvanic
