#include <gtest/gtest.h>

#include "kolvanic/fake_service_fixture.h"

namespace kolvanic {
namespace {

using testing::Node;
using namespace std::chrono_literals;

class FramesTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ConnectAndLogIn();
  }
};

Node Offline(int count) {
  return Node{"ib", {}, std::vector<Node>{Node{"offline", {{"count", std::to_string(count)}}, {}}}};
}

TEST_F(FramesTest, TheHandlerQueueKeepsArrivalOrderUnderLoad) {
  constexpr int kNodes = 600;
  for (int i = 0; i < kNodes; ++i) Send(Offline(i));
  ASSERT_TRUE(WaitForEvents(1 + kNodes));  // Connected, then one event per node
  std::vector<std::string> want{"events.Connected"};
  for (int i = 0; i < kNodes; ++i) want.push_back("events.OfflineSyncCompleted " + std::to_string(i));
  EXPECT_EQ(Events(), want);
  EXPECT_EQ(LogCount("Handler queue is full"), 0u);
}

TEST_F(FramesTest, NodesWithoutHandlerOrWaiterAreDropped) {
  Send(Node{"ack", {{"id", std::string("nobody")}}, {}});
  Send(Node{"mystery", {}, {}});
  server_.SendFrame("\x02garbage");
  Send(Offline(7));  // handled after the others: proves they were routed
  ASSERT_TRUE(WaitForEvent("events.OfflineSyncCompleted 7"));
  EXPECT_EQ(LogCount("Didn't handle Ombrix node mystery"), 1u);
  EXPECT_EQ(LogCount("Didn't handle Ombrix node ack"), 0u);
  EXPECT_EQ(LogCount("Failed to decompress frame"), 1u);
  EXPECT_EQ(LogCount("Errored frame hex: 0267617262616765"), 1u);
  EXPECT_EQ(LogCount("\\u003cmystery/\\u003e"), 1u);  // the receive log's record of it
}

TEST_F(FramesTest, AnUnexpectedStreamEndIsWarnedAbout) {
  Send(Node{"xmlstreamend", {}, {}});
  Send(Offline(1));
  ASSERT_TRUE(WaitForEvent("events.OfflineSyncCompleted 1"));
  EXPECT_EQ(LogCount("Received stream end frame"), 1u);
}

}  // namespace
}  // namespace kolvanic
