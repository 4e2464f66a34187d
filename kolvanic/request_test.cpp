#include <gtest/gtest.h>

#include <thread>

#include "kolvanic/errors.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "testkit/fake_clock.h"
#include "testkit/wait.h"

namespace kolvanic {
namespace {

using testing::Attr;
using testing::Node;
using namespace std::chrono_literals;

IQRequest Query(std::chrono::nanoseconds timeout = {}, bool noRetry = false) {
  IQRequest q;
  q.Namespace = "test";
  q.Type = "get";
  q.Timeout = timeout;
  q.NoRetry = noRetry;
  return q;
}

class RequestTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ConnectAndLogIn();
  }
  void TearDown() override {
    ctx_.Cancel();  // a query a failing test left waiting ends
    if (task_.joinable()) task_.join();
    FakeServiceTest::TearDown();
  }

  // Runs sendIQ on a task of its own; join with Finish.
  void Start(IQRequest q) {
    done_ = false;
    task_ = std::thread([this, q = std::move(q)] {
      result_ = ClientTestPeer(*client_).sendIQ(ctx_, q);
      done_ = true;
    });
  }
  // Waits for the query to end; one that does not is cancelled, so the test
  // fails instead of hanging.
  platform::Result<Node> Finish() {
    EXPECT_TRUE(testkit::WaitUntil([&] { return done_.load(); }, "the query ended"));
    if (!done_) ctx_.Cancel();
    task_.join();
    return *result_;
  }
  // The n-th test query the latest connection received (from 1).
  Node Received(size_t n) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return Queries("test").size() >= n; }, std::to_string(n) + " test queries arrived"));
    auto q = Queries("test");
    return q.size() >= n ? q[n - 1] : Node{};
  }

  platform::Context ctx_ = platform::WithCancel(platform::Background());
  std::thread task_;
  std::atomic<bool> done_{false};
  std::optional<platform::Result<Node>> result_;
};

TEST_F(RequestTest, AnswersReachTheirQueryByID) {
  IQRequest q = Query();
  q.To = types::JID{"", 0, 0, 0, std::string(types::DefaultUserServer)};
  Start(q);
  const Node first = Received(1);
  // The pre-key count and the passive query after the login took the client's first IDs.
  EXPECT_EQ(Attr(first, "id"), ClientTestPeer(*client_).uniqueID() + "3");
  EXPECT_EQ(first.Attrs.count("smax_id"), 0u);
  EXPECT_EQ(Attr(first, "to"), std::string(types::DefaultUserServer));
  EXPECT_EQ(first.Attrs.count("target"), 0u);
  Send(testing::EmptyResult(first));
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Tag, "iq");

  Start(Query());
  const Node second = Received(2);
  EXPECT_EQ(Attr(second, "id"), ClientTestPeer(*client_).uniqueID() + "4");
  Send(Node{"iq",
            {{"id", Attr(second, "id")}, {"type", std::string("error")}},
            std::vector<Node>{Node{"error", {{"code", std::string("404")}, {"text", std::string("item-not-found")}}, {}}}});
  r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "info query returned status 404: item-not-found");
  EXPECT_TRUE(IsIQError(r.error(), ErrIQItemNotFound));
}

TEST_F(RequestTest, NoAnswerTimesOut) {
  Start(Query(10s));
  (void)Received(1);
  // The query's deadline begins after its frame is sent: wait for it beside
  // the keep-alive's sleep, or a busy machine lets the clock run past before
  // the deadline exists.
  ASSERT_TRUE(testkit::WaitForClockWaiters(*clock_, 2));
  const auto advanced = testkit::AdvanceUntil(*clock_, [&] { return done_.load(); }, 1s, 60s);
  auto r = Finish();
  EXPECT_GE(advanced, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrIQTimedOut));
}

TEST_F(RequestTest, AQueryThatMayNotRetryFailsOnDisconnect) {
  Start(Query({}, true));
  (void)Received(1);
  server_.Drop();
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(IsDisconnectedError(r.error(), "info query"));
}

TEST_F(RequestTest, ADroppedConnectionResendsTheIdenticalFrameAfterReconnecting) {
  Start(Query());
  (void)Received(1);
  std::string firstFrame;
  for (const auto& f : server_.Frames()) {
    auto n = testing::Decode(f);
    if (n && Attr(*n, "xmlns") == "test") firstFrame = f;
  }
  ASSERT_FALSE(firstFrame.empty());
  server_.Drop();
  ASSERT_TRUE(server_.WaitForHandshakes(2));
  const Node resent = Received(1);
  std::string secondFrame;
  for (const auto& f : server_.Frames()) {
    auto n = testing::Decode(f);
    if (n && Attr(*n, "xmlns") == "test") secondFrame = f;
  }
  EXPECT_EQ(secondFrame, firstFrame);
  Send(testing::EmptyResult(resent));
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(WaitForEvent("events.Connected", 2));
  EXPECT_EQ(CountEvents("events.Disconnected"), 1u);
}

TEST_F(RequestTest, ALogOutStreamErrorFailsTheQueryWithoutWaiting) {
  Start(Query());
  (void)Received(1);
  Send(Node{"stream:error", {{"code", std::string("401")}}, {}});
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsDisconnectedError(r.error(), "info query"));
  EXPECT_EQ(LogCount("not retrying as it looks like an auth error"), 1u);
}

}  // namespace
}  // namespace kolvanic
