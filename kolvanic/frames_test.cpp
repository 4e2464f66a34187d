#include <gtest/gtest.h>

#include <set>

#include "kolvanic/testing/fake_service_fixture.h"
#include "testkit/wait.h"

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

  // Makes the handler of the "offline" node with this count wait until Release.
  void HoldHandlerOf(int count) {
    client_->AddEventHandler([this, count](const events::Event& e) {
      auto* o = std::get_if<events::OfflineSyncCompleted>(&e);
      if (!o || o->Count != count) return;
      std::unique_lock lock(holdMu_);
      held_ = true;
      holdCv_.notify_all();
      holdCv_.wait(lock, [&] { return released_; });
    });
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(holdMu_);
    return holdCv_.wait_for(lock, testkit::kWaitDeadline, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(holdMu_);
    released_ = true;
    holdCv_.notify_all();
  }
  void TearDown() override {
    Release();
    FakeServiceTest::TearDown();
  }

  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool held_ = false;      // guarded by holdMu_
  bool released_ = false;  // guarded by holdMu_
};

Node Offline(int count) {
  return Node{"ib", {}, std::vector<Node>{Node{"offline", {{"count", std::to_string(count)}}, {}}}};
}

TEST_F(FramesTest, TheHandlerQueueKeepsArrivalOrderUnderLoad) {
  constexpr int kNodes = 600;
  for (int i = 0; i < kNodes; ++i) Send(Offline(i));
  ASSERT_TRUE(WaitForEvents(1 + kNodes, 4 * testkit::kWaitDeadline));  // Connected, then one event per node
  std::vector<std::string> want{"events.Connected"};
  for (int i = 0; i < kNodes; ++i) want.push_back("events.OfflineSyncCompleted " + std::to_string(i));
  EXPECT_EQ(Events(), want);
  EXPECT_EQ(LogCount("Handler queue is full"), 0u);
}

// The reader waits for room instead of starting a task per node: every
// node is still handled, in the order it came.
TEST_F(FramesTest, AFullQueueHoldsTheReaderUpAndKeepsTheOrder) {
  HoldHandlerOf(0);
  Send(Offline(0));
  ASSERT_TRUE(WaitUntilHeld());
  // 2048 fill the queue behind the held handler; two more do not fit.
  for (int i = 1; i <= 2050; ++i) Send(Offline(i));
  ASSERT_TRUE(WaitForLog("Handler queue is full, reading is paused until the handlers catch up"));
  Release();
  ASSERT_TRUE(WaitForEvents(1 + 2051, 4 * testkit::kWaitDeadline));
  std::vector<std::string> want{"events.Connected"};
  for (int i = 0; i <= 2050; ++i) want.push_back("events.OfflineSyncCompleted " + std::to_string(i));
  EXPECT_EQ(Events(), want);
  EXPECT_EQ(LogCount("Handler queue is full"), 1u);
}

// A handler that waits for an answer while the queue is full gets it: the
// reader reads on past the queued nodes to the answer behind them.
TEST_F(FramesTest, AHandlerGetsItsAnswerWhileTheQueueIsFull) {
  service_.OnQuery([](const Node& q) { return std::vector<Node>{testing::EmptyResult(q)}; });
  std::atomic<bool> answered{false};
  client_->AddEventHandler([&](const events::Event& e) {
    auto* o = std::get_if<events::OfflineSyncCompleted>(&e);
    if (!o || o->Count != 0) return;
    std::unique_lock lock(holdMu_);
    held_ = true;
    holdCv_.notify_all();
    holdCv_.wait(lock, [&] { return released_; });
    lock.unlock();
    IQRequest q;
    q.Namespace = "test";
    q.Type = "get";
    q.To = types::ServiceJID;
    answered = ClientTestPeer(*client_).sendIQ(client_->BackgroundEventCtx, std::move(q)).has_value();
  });
  Send(Offline(0));
  ASSERT_TRUE(WaitUntilHeld());
  for (int i = 1; i <= 2050; ++i) Send(Offline(i));
  ASSERT_TRUE(WaitForLog("Handler queue is full"));
  Release();  // the query's answer comes behind the nodes that did not fit
  ASSERT_TRUE(WaitForEvents(1 + 2051, 4 * testkit::kWaitDeadline));
  EXPECT_TRUE(answered);
  const auto events = Events();
  EXPECT_EQ(events.back(), "events.OfflineSyncCompleted 2050");
}

// A reader held up by a full queue lets go when the client disconnects.
TEST_F(FramesTest, ADisconnectWakesAReaderHeldUpByAFullQueue) {
  HoldHandlerOf(0);
  Send(Offline(0));
  ASSERT_TRUE(WaitUntilHeld());
  for (int i = 1; i <= 2050; ++i) Send(Offline(i));
  ASSERT_TRUE(WaitForLog("Handler queue is full"));
  platform::Event disconnected;
  std::thread t([&] {
    client_->Disconnect();
    disconnected.Set();
  });
  EXPECT_TRUE(disconnected.WaitFor(testkit::kWaitDeadline));
  Release();
  t.join();
  EXPECT_FALSE(client_->IsConnected());
}

TEST_F(FramesTest, ASlowHandlerIsReportedByTheWatchdog) {
  HoldHandlerOf(1);
  Send(Offline(1));
  ASSERT_TRUE(WaitUntilHeld());
  auto moved = AdvanceUntil([&] { return LogCount("Node handling is taking long for \\u003cib\\u003e") >= 1; });
  EXPECT_GE(moved, 30s);
  moved += AdvanceUntil([&] { return LogCount("Node handling is taking long") >= 2; });
  EXPECT_GE(moved, 60s);
  clock_->Advance(5s);
  moved += 5s;
  Release();
  const std::string took = "Node handling took " + events::FormatDuration(moved) + " for ";
  ASSERT_TRUE(WaitForLog(took)) << took;
  EXPECT_EQ(LogCount("Node handling is taking long"), 2u);
}

// The nodes queued behind a handler that outlives its watchdog are handled
// without it and in their order, although they went to its worker with it.
TEST_F(FramesTest, NodesBehindAHandlerThatIsLeftBehindAreStillHandledInOrder) {
  platform::Event gate;  // holds node 0 while the others queue up behind it
  platform::Event atGate;
  struct OpenAtEnd {
    platform::Event& gate;
    ~OpenAtEnd() { gate.Set(); }
  } openAtEnd{gate};
  client_->AddEventHandler([&](const events::Event& e) {
    auto* o = std::get_if<events::OfflineSyncCompleted>(&e);
    if (!o || o->Count != 0) return;
    atGate.Set();
    gate.Wait();
  });
  HoldHandlerOf(1);
  Send(Offline(0));
  ASSERT_TRUE(atGate.WaitFor(testkit::kWaitDeadline));
  for (int i = 1; i <= 5; ++i) Send(Offline(i));
  ASSERT_TRUE(testkit::WaitUntil([&] { return ClientTestPeer(*client_).QueuedNodes() == 5; }, "five nodes queued"));
  gate.Set();  // 1 to 5 go to the worker together, and 1 holds it
  ASSERT_TRUE(WaitUntilHeld());
  AdvanceUntil([&] { return LogCount("Continuing handling of") >= 1; }, 30s);
  ASSERT_EQ(LogCount("Continuing handling of"), 1u);
  // Node 1's event was recorded before its handler was held; 2 to 5 come while it still is.
  ASSERT_TRUE(WaitForEvents(1 + 6));
  std::vector<std::string> want{"events.Connected"};
  for (int i = 0; i <= 5; ++i) want.push_back("events.OfflineSyncCompleted " + std::to_string(i));
  EXPECT_EQ(Events(), want);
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
