#include <gtest/gtest.h>

#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic {
namespace {

using testing::Node;
using namespace std::chrono_literals;

class KeepAliveTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ConnectAndLogIn();
  }
  size_t Pings() { return Queries("w:p").size(); }
};

TEST(KeepAliveRule, GivesUpOnlyAfterMoreThan180Seconds) {
  const auto t = std::chrono::system_clock::time_point(1'700'000'000s);
  EXPECT_FALSE(keepAliveExpired(t, t + 179s));
  EXPECT_FALSE(keepAliveExpired(t, t + 180s));
  EXPECT_TRUE(keepAliveExpired(t, t + 180s + 1ns));
}

TEST_F(KeepAliveTest, PingsEvery20To30SecondsWithoutEventsWhileAnswered) {
  for (size_t n = 1; n <= 3; ++n) {
    const auto moved = AdvanceUntil([&] { return Pings() >= n; }, 500ms);
    EXPECT_GE(moved, 20s) << "ping " << n;
    EXPECT_LE(moved, 31s) << "ping " << n;
  }
  const Node ping = Queries("w:p")[0];
  EXPECT_EQ(testing::Attr(ping, "type"), "get");
  EXPECT_EQ(testing::Attr(ping, "to"), std::string(types::DefaultUserServer));
  EXPECT_TRUE(ping.GetChildren().empty());
  EXPECT_EQ(Events(), std::vector<std::string>{"events.Connected"});
}

TEST_F(KeepAliveTest, UnansweredPingsAreCountedUntilOneIsAnswered) {
  service_.AnswerPings = false;
  AdvanceUntil([&] { return CountEvents("events.KeepAliveTimeout 2") == 1; });
  // A ping that ran out of time is no longer awaited.
  const auto awaited = ClientTestPeer(*client_).AwaitedResponses();
  for (const auto& ping : Queries("w:p")) {
    EXPECT_EQ(std::count(awaited.begin(), awaited.end(), testing::Attr(ping, "id")), 0) << testing::Attr(ping, "id");
  }
  service_.AnswerPings = true;
  AdvanceUntil([&] { return CountEvents("events.KeepAliveRestored") == 1; });
  ASSERT_TRUE(WaitForEvent("events.KeepAliveRestored"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"events.Connected", "events.KeepAliveTimeout 1",
                                                "events.KeepAliveTimeout 2", "events.KeepAliveRestored"}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(lastSuccess_.size(), 2u);
  EXPECT_EQ(lastSuccess_[0], lastSuccess_[1]);
}

TEST_F(KeepAliveTest, MoreThan180SecondsWithoutAnAnsweredPingForceAReconnect) {
  service_.AnswerPings = false;
  const auto start = clock_->Now();
  // Time moves only until the keep-alive gives up: the reconnect that follows
  // needs no time, and stepping the clock during its handshake could run the
  // handshake's own time limit out on a slow machine.
  AdvanceUntil([&] { return LogCount("Forcing reconnect due to keepalive failure") == 1; });
  ASSERT_TRUE(WaitForEvent("events.Connected", 2));
  EXPECT_EQ(server_.Handshakes(), 2);
  EXPECT_GT(clock_->Now() - start, 180s);
  EXPECT_EQ(LogCount("Forcing reconnect due to keepalive failure"), 1u);
  // The timeouts reach the handlers on a task of their own, which may still
  // be handing out the last one when the new connection's event has arrived.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ClientTestPeer(*client_).UndeliveredEvents() == 0; }, "every event was handled"));
  // Each ping takes 20 to 30 s of waiting and 10 s without an answer.
  size_t timeouts = 0;
  for (const auto& e : Events()) timeouts += e.rfind("events.KeepAliveTimeout", 0) == 0;
  EXPECT_GE(timeouts, 5u);
  EXPECT_LE(timeouts, 7u);
  EXPECT_EQ(CountEvents("events.Disconnected"), 0u);
}

TEST_F(KeepAliveTest, AConnectionClosedDuringThePingEndsTheTaskWithoutEvents) {
  service_.AnswerPings = false;
  AdvanceUntil([&] { return Pings() >= 1; }, 500ms);
  server_.Close(1000);
  ASSERT_TRUE(WaitForEvent("events.Connected", 2));
  clock_->Advance(10s);  // the old ping's answer time runs out after its connection is gone
  AdvanceUntil([&] { return Pings() >= 1; }, 500ms);  // a ping of the new connection
  EXPECT_EQ(CountEvents("events.KeepAliveTimeout 1"), 0u);
}

}  // namespace
}  // namespace kolvanic
