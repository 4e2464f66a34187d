/*
 * Drives both stream kinds over a fake transport, mostly on a clock that moves only by hand. The
 * gateway's part is played by calling the receive methods directly: before the blocking call, from
 * the transport's onWrite hook, or while the call runs in std::async. Timeouts are provoked by
 * advancing the clock once a wait has set its timer. Results are checked through error texts and
 * the messages the transport recorded.
 */
#include "parlox/dgw/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "parlox/dgw/fake_transport_test.h"
#include "testkit/wait.h"

namespace parlox::dgw {
namespace {

using Strings = std::vector<std::string>;

// Has to be at least the stream's own wait limit; with a shorter step the waits would not expire
// and the timeout tests would hang.
constexpr auto kFive = std::chrono::seconds(5);

// Streams from one fixture share the transport, so write counts add up over all streams of a test.
struct StreamFixture : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<const connection> conn = std::make_shared<const connection>(connection{transport, false});
  // Manual time: waits end only when the test moves the clock.
  std::shared_ptr<platform::FakeClock> clock =
      std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1000)), false);
  // The streams' background writes; declared last, so joined before the rest goes.
  platform::TaskGroup tasks{"stream test"};

  // The flag sets both noAck and noData, so a stream awaits either everything or just the
  // establish answer.
  std::shared_ptr<OneOffStream> OneOff(bool flag, StreamID id = 3) {
    return std::make_shared<OneOffStream>(platform::log::Logger(), conn, id, clock, tasks, flag, flag);
  }
  // Without a handler, payloads are accepted and ignored. A clock given as c replaces the manual
  // one.
  std::shared_ptr<PersistentStream> Persistent(FrameHandler handler = nullptr, std::function<void()> onClose = nullptr,
                                               std::shared_ptr<platform::Clock> c = nullptr) {
    if (!handler) handler = [](const platform::Context&, const Bytes&) { return platform::Ok(); };
    return std::make_shared<PersistentStream>(platform::log::Logger(), conn, 4, c ? c : clock, tasks,
                                              std::move(handler), std::move(onClose));
  }
  // Waits until a wait's deadline is set on the clock, then lets 5 s pass.
  void ExpireWait() {
    // Advancing before the timer exists would be wasted: the wait would then start with its full 5
    // s and nothing would move the clock again.
    ASSERT_TRUE(clock->WaitForTimers(1, testkit::kWaitDeadline));
    clock->Advance(kFive);
  }
};

EstablishStreamFrame Answer(StreamID id, std::string params) { return EstablishStreamFrame(id, std::move(params)); }

TEST_F(StreamFixture, EstablishAnswerCodes) {
  // An empty second string means success. The cases cover a bare number as well as an object,
  // fractions that are cut off, and values of the wrong type or under another key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":200})", ""},
      {"200", ""},
      {R"({"code":200.9,"x":1})", ""},
      {R"({"code":404})", "dgw: establish error: code 404"},
      {"503.5", "dgw: establish error: code 503"},
      {R"({"code":"200"})", "dgw: establish error: no response status code"},
      {R"({"status":200})", "dgw: establish error: no response status code"},
      {R"("ok")", "dgw: establish error: no response status code"},
  };
  for (const auto& [params, want] : cases) {
    SCOPED_TRACE(params);
    // A new stream for each case, because the establish event stays set and a recorded error is
    // kept.
    auto s = OneOff(true);
    // The answer comes before Do starts, which works because a wait first looks whether its event
    // is set.
    s->receiveEstablish(Answer(3, params));
    // With the no-ack-no-data flag nothing is awaited after the answer.
    auto got = s->Do(platform::Background(), std::nullopt, Bytes("req"));
    EXPECT_EQ(platform::ErrorText(got), want);
  }
}

TEST_F(StreamFixture, OneOffExchange) {
  auto s = OneOff(false);
  // The answer, the ack and the data are all delivered up front, so Do returns without blocking on
  // the manual clock.
  s->receiveEstablish(Answer(3, R"({"code":200})"));
  EXPECT_TRUE(s->receiveAck(0));
  // The one ack is used up, so a second ack 0 matches nothing; ID 1 was never sent on a one-off
  // stream.
  EXPECT_FALSE(s->receiveAck(0));
  EXPECT_FALSE(s->receiveAck(1));
  ASSERT_TRUE(s->receiveFrame(platform::Background(), DataFrame(3, "first", true, 7)));
  ASSERT_TRUE(s->receiveFrame(platform::Background(), DataFrame(3, "second", false, 8)));

  auto got = s->Do(platform::Background(), std::nullopt, Bytes(R"({"q":1})"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The second frame overwrote the first before Do read the payload.
  EXPECT_EQ(got->view(), "second");

  // The request went out as one message; each response was answered with an
  // ack when asked for, and an end of data, each as its own message (from
  // helper threads, so in any order).
  ASSERT_TRUE(transport->WaitForWrites(4));
  std::vector<Strings> messages;
  for (const auto& w : transport->Writes()) messages.push_back(FrameTexts(w));
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<Strings>{
                          {"AckFrame{StreamID: 3, AckID: 7}"},
                          {"EndOfDataFrame{StreamID: 3}"},
                          {"EndOfDataFrame{StreamID: 3}"},
                          {"OpenFrame{StreamID: 3, Parameters: {}}",
                           R"(DataFrame{StreamID: 3, AckID: 0, RequiresAck: true, Payload: {"q":1}})"},
                      }));
}

TEST_F(StreamFixture, OneOffTimeouts) {
  // Each case lets the exchange get one step further. Steps already answered set no timer, so the
  // single timer ExpireWait looks for belongs to the wait under test.
  struct Case {
    bool answered, acked;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, false, "dgw: ack timed out for establish frame"},
      {true, false, "dgw: ack timed out for init payload"},
      {true, true, "dgw: oneoffstream: data receive timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = OneOff(false);
    if (c.answered) s->receiveEstablish(Answer(3, R"({"code":200})"));
    if (c.acked) s->receiveAck(0);
    auto done = std::async(std::launch::async, [&] { return s->Do(platform::Background(), std::nullopt, Bytes("r")); });
    ExpireWait();
    auto got = done.get();
    EXPECT_EQ(platform::ErrorText(got), c.want);
  }
}

TEST_F(StreamFixture, OneOffWakesOnClose) {
  // A request that awaits an answer fails; one that awaits nothing returns cleanly.
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    auto s = OneOff(flag);
    // The transport keeps the first round's message, so the second round has to count from there.
    size_t before = transport->Writes().size();
    auto done = std::async(std::launch::async, [&] { return s->Do(platform::Background(), std::nullopt, Bytes("r")); });
    // Once the request is written, Do is past its start and the close meets a call in progress.
    ASSERT_TRUE(transport->WaitForWrites(before + 1));
    s->close(false);
    auto got = done.get();
    // The close sets all events, so both rounds run through their waits. Only the stream that
    // expects data then reports the close.
    EXPECT_EQ(platform::ErrorText(got), flag ? "" : "dgw: stream closed before ack");
  }
}

TEST_F(StreamFixture, OneOffCallerCancels) {
  auto s = OneOff(false);
  auto ctx = platform::WithCancel(platform::Background());
  auto done = std::async(std::launch::async, [&] { return s->Do(ctx, std::nullopt, Bytes("r")); });
  ASSERT_TRUE(transport->WaitForWrites(1));
  // The clock never moves in this test, so cancelling is the only thing that can end the wait. The
  // error must be the context's own, not a timeout.
  ctx.Cancel();
  auto got = done.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), platform::ErrCanceled));
}

TEST_F(StreamFixture, PersistentEstablishWithFirstPayload) {
  auto s = Persistent();
  // Answers arrive during the write, before establish begins to wait. The ack is matched only
  // because its slot was registered before writing.
  transport->onWrite = [&](std::string_view) {
    s->receiveEstablish(Answer(4, R"({"code":200})"));
    EXPECT_TRUE(s->receiveAck(0));
  };
  ASSERT_TRUE(s->establish(platform::Background(), std::nullopt, Bytes("q1")));
  // Absent parameters go out as an empty block, the payload in the same message.
  EXPECT_EQ(transport->Writes()[0], std::string("\x0F\x04\x00\x00\x00\x00", 6) +
                                        std::string("\x0D\x04\x00\x04\x00\x00\x00\x80q1", 10));
  // The slot was removed by the first ack.
  EXPECT_FALSE(s->receiveAck(0));
}

TEST_F(StreamFixture, PersistentEstablishFailures) {
  {
    auto s = Persistent();
    // No first payload is given, so no ack slot exists and the answer alone decides the result.
    transport->onWrite = [&](std::string_view) { s->receiveEstablish(Answer(4, R"({"code":500})")); };
    EXPECT_EQ(platform::ErrorText(s->establish(platform::Background(), Bytes("{}"), std::nullopt)),
              "dgw: establish error: code 500");
  }
  {
    // The stream ends before the gateway answers.
    auto s = Persistent();
    // The close also puts false in the payload's slot, but establish checks the answer first, so
    // the error is the one close recorded for it.
    transport->onWrite = [&](std::string_view) { s->close(false); };
    EXPECT_EQ(platform::ErrorText(s->establish(platform::Background(), std::nullopt, Bytes("q"))),
              "dgw: establish error: dgw: stream closed before ack");
  }
  {
    // Answered, but the first payload is never acknowledged.
    auto s = Persistent();
    // The answer is in place before establish waits for it, so the only timer is the one for the
    // payload's ack.
    transport->onWrite = [&](std::string_view) { s->receiveEstablish(Answer(4, "200")); };
    auto done = std::async(std::launch::async, [&] { return s->establish(platform::Background(), std::nullopt, Bytes("q")); });
    ExpireWait();
    EXPECT_EQ(platform::ErrorText(done.get()), "dgw: ack timed out for init payload");
    // The abandoned ack slot is gone.
    EXPECT_FALSE(s->receiveAck(0));
  }
  {
    auto s = Persistent();
    // A closed stream refuses the first payload before writing, so the hook left by the block
    // above, which refers to a stream that is gone, is not called.
    s->close(true);
    EXPECT_EQ(platform::ErrorText(s->establish(platform::Background(), std::nullopt, Bytes("q"))),
              "dgw: stream already closed before establish");
  }
}

TEST_F(StreamFixture, AckIDsCountUpAndWrap) {
  // Each ack is delivered from within the write, so no wait comes near its limit and the real
  // clock can be used.
  auto s = Persistent(nullptr, nullptr, platform::Clock::Real());
  std::vector<uint16_t> sent;
  transport->onWrite = [&](std::string_view msg) {
    DataFrame d;
    ASSERT_TRUE(d.Unmarshal(Bytes(std::string(msg))).has_value());
    sent.push_back(d.AckID);
    EXPECT_TRUE(s->receiveAck(d.AckID));
  };
  s->receiveEstablish(Answer(4, "200"));
  // IDs 0 to 32767 take 32768 sends; the two that remain of 32770 get 0 and 1 again, which the
  // last check expects.
  for (int i = 0; i < 32770; ++i) ASSERT_TRUE(s->SendData(platform::Background(), Bytes("x")));
  EXPECT_EQ((std::vector<uint16_t>(sent.begin(), sent.begin() + 3)), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ((std::vector<uint16_t>(sent.end() - 3, sent.end())), (std::vector<uint16_t>{32767, 0, 1}));
}

TEST_F(StreamFixture, PersistentSendDataOutcomes) {
  auto s = Persistent();
  s->receiveEstablish(Answer(4, "200"));
  // No ack within the limit.
  auto timedOut = std::async(std::launch::async, [&] { return s->SendData(platform::Background(), Bytes("a")); });
  // Ends the first send, which used ID 0. Its slot is cancelled on return, so the late ack below
  // finds nothing.
  ExpireWait();
  EXPECT_EQ(platform::ErrorText(timedOut.get()), "dgw: ack timed out");
  EXPECT_FALSE(s->receiveAck(0));

  // The stream ends while a send waits.
  auto waiting = std::async(std::launch::async, [&] { return s->SendData(platform::Background(), Bytes("b")); });
  // The count includes the first send. The slot is registered before the write, so close is
  // certain to find it.
  ASSERT_TRUE(transport->WaitForWrites(2));
  s->close(false);
  EXPECT_EQ(platform::ErrorText(waiting.get()), "dgw: stream closed before ack");

  // Nothing is written on a closed stream.
  EXPECT_EQ(platform::ErrorText(s->SendData(platform::Background(), Bytes("c"))), "dgw: stream already closed");
  // Still the two earlier messages: the third send failed before it reached the transport.
  EXPECT_EQ(transport->Writes().size(), 2u);
}

TEST_F(StreamFixture, PersistentCloseRunsOnCloseOnlyForGatewayEnd) {
  int closes = 0;
  auto byGateway = Persistent(nullptr, [&] { ++closes; });
  byGateway->receiveEstablish(Answer(4, "200"));
  byGateway->close(true);
  // The repeated close returns early, so the callback is not run again.
  byGateway->close(true);
  EXPECT_EQ(closes, 1);

  auto byConnection = Persistent(nullptr, [&] { ++closes; });
  byConnection->receiveEstablish(Answer(4, "200"));
  // The connection's end comes first and settles the matter; the gateway's later end of data finds
  // the stream closed and the count stays at 1.
  byConnection->close(false);
  byConnection->close(true);
  EXPECT_EQ(closes, 1);
}

TEST_F(StreamFixture, PersistentReceiveFrame) {
  std::vector<std::string> got;
  auto s = Persistent([&](const platform::Context&, const Bytes& p) -> platform::Status {
    got.emplace_back(p.view());
    if (p.view() == "bad") return platform::Fail("cannot parse");
    return platform::Ok();
  });
  ASSERT_TRUE(s->receiveFrame(platform::Background(), DataFrame(4, "one", true, 9)));
  ASSERT_TRUE(s->receiveFrame(platform::Background(), DataFrame(4, "two", false, 10)));
  // This frame asks for an ack too, but the handler's error is passed back before any reply is
  // scheduled.
  EXPECT_EQ(platform::ErrorText(s->receiveFrame(platform::Background(), DataFrame(4, "bad", true, 11))), "cannot parse");
  EXPECT_EQ(got, (Strings{"one", "two", "bad"}));
  // Only the good frame that asked for it is acknowledged.
  ASSERT_TRUE(transport->WaitForWrites(1));
  auto writes = transport->Writes();
  // The second frame asks for no ack and the third fails, so no further write can turn up after
  // the first.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(FrameTexts(writes[0]), (Strings{"AckFrame{StreamID: 4, AckID: 9}"}));
}

}  // namespace
}  // namespace parlox::dgw
