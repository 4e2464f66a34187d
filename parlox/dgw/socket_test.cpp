/*
 * Exercises a gateway connection from dial to close, mostly against a fake gateway running in the
 * test process. The fixture runs the blocking Connect on its own thread, and OnConnect sets an
 * event that tells the test thread the connection is up. From there a test scripts the gateway,
 * opens streams through the socket, and checks the frames the gateway received, the log lines and
 * the status Connect returned. Keep-alive tests move a manual clock instead of sleeping. A few
 * tests need no connection and reach private members through the peer class to check the URL and
 * the numbering of streams.
 */
#include "parlox/dgw/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "testkit/fake_gateway.h"
#include "testkit/test_ca.h"
#include "testkit/tls_server.h"
#include "testkit/wait.h"

namespace parlox::dgw {

// The tests' way to the socket's internals.
class SocketTestPeer {
 public:
  static std::string ConnURL(const Socket& s) { return s.getConnURL(); }
  static platform::Result<StreamID> ClaimNextStreamID(Socket& s) { return s.claimNextStreamID(); }
  // Puts a stream straight into the current table without claiming an ID, so a test can mark
  // chosen IDs as in use. The table must exist before any connection, because the stream ID test
  // calls this on a socket that was never dialed.
  static void SetStream(Socket& s, StreamID id, std::shared_ptr<Stream> stream) { s.streams()->Set(id, std::move(stream)); }
  static platform::TaskGroup& Tasks(Socket& s) { return s.tasks_; }
};

namespace {

using Peer = SocketTestPeer;

using Frame_ = testkit::FakeGateway::Frame;
using namespace std::chrono_literals;

// Joins the frames into one string, so several frames can travel in a single gateway message and
// be handled in that order.
std::string Encode(std::initializer_list<const Frame*> frames) {
  std::string out;
  for (const Frame* f : frames) f->MarshalAppend(out);
  return out;
}

// Finds a header by name, ignoring ASCII case; the first match wins. The marker for a missing
// header keeps it distinct from one sent with an empty value.
std::string Header(const testkit::FakeGateway::Dial& d, std::string_view name) {
  for (const auto& [k, v] : d.headers) {
    if (platform::EqualFoldASCII(k, name)) return v;
  }
  return "<absent>";
}

// Holds the gateway, the manual clock, the log sink and at most one socket with its running
// Connect. Members are destroyed in reverse order, so the future and the socket go before the
// event, clock and gateway they use.
struct SocketFixture : ::testing::Test {
  testkit::FakeGateway gw;
  // Manual time: keep-alive and stream waits move only when the test says so.
  std::shared_ptr<platform::FakeClock> clock =
      std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1000)), false);
  std::shared_ptr<platform::log::MemorySink> logs = std::make_shared<platform::log::MemorySink>();
  platform::Event ready;
  std::shared_ptr<Socket> sock;
  // The result of Connect on its thread. A future from std::async blocks when it is destroyed or
  // replaced until the thread returns, so a connection must have ended before the next Start.
  std::future<platform::Status> running;

  SocketOptions Options() {
    SocketOptions o;
    o.WSURL = gw.URL("/gw");
    // The TLS handshake is checked against the test CA alone, independent of the roots installed
    // on the machine.
    o.DialOpts.Client.TLS.system_roots = false;
    o.DialOpts.Client.TLS.ca_pem = testkit::TestCerts().ca_pem;
    o.Clock = clock;
    o.Log = platform::log::Logger(logs, platform::log::Level::kTrace);
    o.GetCookies = [] { return std::string("c_user=1; xs=abc"); };
    o.Origin = "https://www.example.test";
    o.Duduvuzi = true;
    o.LoggingID = true;
    o.AppID = "A";
    o.UserID = "U";
    o.DeviceID = "D";
    // Signals Start. The socket calls this once its connection threads run, so a test that gets
    // past Start can open streams at once. It captures the fixture, which therefore has to outlive
    // the connection.
    o.OnConnect = [this](const platform::Context&, const FatalErrorFunc&) {
      ready.Set();
      return platform::Ok();
    };
    return o;
  }

  // Runs Connect on a thread and waits until the connection is up.
  void Start(std::optional<SocketOptions> opts = std::nullopt) {
    // An existing socket is kept, so a second Start reconnects the same one and ignores `opts`;
    // change its options with UpdateOptions instead.
    if (!sock) sock = NewSocket(opts ? *opts : Options());
    // Cleared before Connect is launched; otherwise the event left set by an earlier connection
    // would end the wait below too soon.
    ready.Clear();
    // The thread holds its own shared pointer, which keeps the socket alive for as long as Connect
    // runs.
    running = std::async(std::launch::async, [s = sock] { return s->Connect(platform::Background()); });
    ASSERT_TRUE(ready.WaitFor(testkit::kWaitDeadline)) << "not connected";
  }
  // Waits for the running Connect to return.
  platform::Status Ended() {
    EXPECT_EQ(running.wait_for(testkit::kWaitDeadline), std::future_status::ready) << "Connect did not return";
    // get() leaves the future invalid, so this works once per Start, and TearDown then skips its
    // own get().
    return running.get();
  }
  // Disconnect comes first because it is what makes a still running Connect return; the get()
  // after it would otherwise block.
  void TearDown() override {
    if (sock) sock->Disconnect();
    if (running.valid()) platform::IgnoreError(running.get(), "a test checks the outcome it cares about with Ended");
  }

  bool Logged(std::string_view text) {
    auto lines = logs->Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
};

TEST_F(SocketFixture, DialQueryAndHeaders) {
  Start();
  ASSERT_TRUE(gw.WaitForDials(1));
  const auto d = gw.Dials()[0];
  // Parameters are expected in alphabetical order with the colon escaped as %3A. The auth type is
  // 1:0 because Duduvuzi is set, and the logging ID has the form of a version 4 UUID. No stream
  // group appears, since the options leave it empty.
  EXPECT_TRUE(std::regex_match(
      d.target, std::regex("/gw\\?x-dgw-appid=A&x-dgw-appversion=0&x-dgw-authtype=1%3A0&x-dgw-deviceid=D&"
                           "x-dgw-loggingid=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}&"
                           "x-dgw-tier=prod&x-dgw-uuid=U&x-dgw-version=5")))
      << d.target;
  EXPECT_EQ(Header(d, "Cookie"), "c_user=1; xs=abc");
  EXPECT_EQ(Header(d, "User-Agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36");
  EXPECT_EQ(Header(d, "Origin"), "https://www.example.test");
  EXPECT_EQ(Header(d, "Sec-Fetch-Dest"), "empty");
  EXPECT_EQ(Header(d, "Sec-Fetch-Mode"), "websocket");
  EXPECT_EQ(Header(d, "Sec-Fetch-Site"), "same-site");
  EXPECT_TRUE(sock->IsConnected());

  // A second Connect on an open socket is refused and leaves the first connection running, which
  // the clean end after Disconnect confirms.
  EXPECT_EQ(platform::ErrorText(sock->Connect(platform::Background())), "dgw: socket is already open");

  sock->Disconnect();
  EXPECT_EQ(platform::ErrorText(Ended()), "");
  EXPECT_FALSE(sock->IsConnected());
  ASSERT_TRUE(gw.WaitForClientClose());
  // 1000 is the WebSocket status for a normal closure.
  EXPECT_EQ(gw.ClientClose().first, 1000);
  // After Disconnect the socket stays down.
  EXPECT_EQ(platform::ErrorText(sock->Connect(platform::Background())), "");
  // Still one dial: neither the refused Connect nor the one after Disconnect reached the gateway.
  EXPECT_EQ(gw.Dials().size(), 1u);
}

TEST_F(SocketFixture, StalledGatewayEndsTheDialAtItsLimit) {
  // A gateway host that accepts the connection and never answers the TLS hello.
  platform::Event release;
  testkit::TCPServer silent([&](testkit::TCPSocket&, int) { release.Wait(); });
  // Declared after the server, so it is destroyed first and lets the waiting handler return before
  // the server goes away, also when an ASSERT leaves the test early.
  struct ReleaseOnExit {
    platform::Event& ev;
    ~ReleaseOnExit() { ev.Set(); }
  } releaseOnExit{release};

  auto o = Options();
  o.WSURL = "wss://127.0.0.1:" + std::to_string(silent.Port()) + "/gw";
  // The handshake limit is far below the total timeout of 30 s, so it has to be the one that
  // expires; the error checked below tells the two apart.
  o.DialOpts.Client.TLSHandshakeTimeout = 200ms;
  o.DialOpts.Client.Timeout = 30s;
  sock = NewSocket(o);
  auto st = sock->Connect(platform::Background());
  ASSERT_FALSE(st.has_value());
  // The dial error wraps its cause, so a caller can match both the general failure and the
  // specific timeout.
  EXPECT_TRUE(platform::Is(st.error(), ErrFailedToDial)) << st.error().Text();
  EXPECT_TRUE(platform::Is(st.error(), platform::http::ErrTLSHandshakeTimeout)) << st.error().Text();
  EXPECT_FALSE(ready.IsSet());
}

// Builds the URL without dialing. A space becomes + and a slash %2F, an empty user ID still gets
// its key, the auth type is 6:0 without Duduvuzi, and the logging ID is left out. The device ID is
// the one NewSocket filled in.
TEST(SocketURL, QueryForms) {
  SocketOptions o;
  o.WSURL = "wss://gw.example.test/chat";
  o.AppID = "a b/c";
  o.UserID = "";
  o.AppStreamGroup = "group:1";
  auto s = NewSocket(o);
  const std::string device = s->Options().DeviceID;
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(Peer::ConnURL(*s),
            "wss://gw.example.test/chat?x-dgw-app-stream-group=group%3A1&x-dgw-appid=a+b%2Fc&x-dgw-appversion=0&"
            "x-dgw-authtype=6%3A0&x-dgw-deviceid=" + device +
                "&x-dgw-tier=prod&x-dgw-uuid=&x-dgw-version=5");
  s->UpdateOptions([](SocketOptions& opts) { opts.DeviceID = "dev"; });
  // The URL is built from the options at the time of the call, so an edit shows up in the next
  // one.
  EXPECT_NE(Peer::ConnURL(*s).find("x-dgw-deviceid=dev&"), std::string::npos);
}

TEST_F(SocketFixture, PongTimeout) {
  gw.AnswerPings(false);
  Start();
  // Pinger and watchdog are waiting on the clock.
  ASSERT_TRUE(clock->WaitForSleepers(2, testkit::kWaitDeadline));
  // The first ping goes out after 10 s; nobody answers it.
  clock->Advance(10s);
  EXPECT_TRUE(gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypePing; }).has_value());
  // 10 s + 20 s makes 30 s since the start without a word from the gateway, which is the
  // watchdog's limit.
  clock->Advance(20s);
  auto st = Ended();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::Is(st.error(), ErrPongTimeout)) << st.error().Text();
}

TEST_F(SocketFixture, GatewayPingIsAnsweredAndRestartsTimer) {
  gw.AnswerPings(false);
  Start();
  // Both sleepers must be registered before time moves; one that went to sleep after the advance
  // would count from the later time.
  ASSERT_TRUE(clock->WaitForSleepers(2, testkit::kWaitDeadline));
  clock->Advance(20s);
  // The ping arrives at 20 s and moves the watchdog's deadline from 30 s to 20 + 30 = 50 s.
  gw.Send(std::string(1, '\x09'));
  // Seeing the pong proves the ping was read while the clock still stood at 20 s, before the next
  // advance.
  ASSERT_TRUE(gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypePong; }).has_value());

  // 35 s after the start, 15 s after the ping: the watchdog goes back to sleep
  // for the 15 s that are left.
  clock->Advance(15s);
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto sleeps = clock->Sleeps();
        return std::find(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(15s)) != sleeps.end();
      },
      "the watchdog sleeps for the 15 s that are left"));
  EXPECT_TRUE(sock->IsConnected());

  // 35 s + 15 s reaches the moved deadline of 50 s.
  clock->Advance(15s);
  auto st = Ended();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::Is(st.error(), ErrPongTimeout)) << st.error().Text();
}

TEST_F(SocketFixture, DataForUnknownStreamIsStillAcknowledged) {
  Start();
  // No stream has ID 77. The frame asks for an acknowledgement with ID 9, and the answer must
  // repeat both numbers although the payload has no receiver.
  DataFrame d(77, "lost", true, 9);
  gw.Send(Encode({&d}));
  auto ack = gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypeAck; });
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->stream, 77);
  EXPECT_EQ(ack->ackID, 9);
}

TEST_F(SocketFixture, Close4003SurfacesAsItsStatus) {
  Start();
  gw.Close(4003, "logged out");
  auto st = Ended();
  ASSERT_FALSE(st.has_value());
  // The close status can still be read from the error Connect returns, so callers can react to a
  // particular code.
  EXPECT_EQ(platform::websocket::CloseStatus(st.error()), 4003) << st.error().Text();
  EXPECT_FALSE(sock->IsConnected());
}

TEST_F(SocketFixture, FramesThatAreOnlyLogged) {
  Start();
  DrainFrame drain(DrainReasonAppServerPush);
  gw.Send(Encode({&drain}) + std::string("\x04\x07\x01\x02", 4));
  gw.Send("not binary", false);
  // The length is given because the bytes contain a zero, at which a plain C string would end.
  gw.Send(std::string("\x0C\x01\x00", 3));
  // The connection stays usable.
  gw.SetResponder([](uint16_t, const std::string&) { return std::optional<std::string>("ok"); });
  // The answer follows the earlier messages on the same connection, so once it is here they have
  // been read and the log can be checked.
  auto r = sock->DoOneOffStream(platform::Background(), Bytes("q"), false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(Logged("Received drain frame"));
  EXPECT_TRUE(Logged("AppServerPush"));
  EXPECT_TRUE(Logged("Received deauth frame"));
  EXPECT_TRUE(Logged("Encountered unknown unsupported frame, dropping with potential data loss"));
  EXPECT_TRUE(Logged("FrameTypeSmallAck"));
  EXPECT_TRUE(Logged("Unexpected non-binary DGW message, dropping"));
  EXPECT_TRUE(Logged("Failed to unmarshal DGW frame, dropping"));
}

TEST_F(SocketFixture, OneOffRequests) {
  auto notOpen = NewSocket(Options())->DoOneOffStream(platform::Background(), Bytes("q"), false);
  ASSERT_FALSE(notOpen.has_value());
  EXPECT_TRUE(platform::Is(notOpen.error(), ErrSocketNotOpen));
  // An empty optional makes the gateway send no response to that request.
  gw.SetResponder([](uint16_t, const std::string& p) -> std::optional<std::string> {
    if (p == "no answer") return std::nullopt;
    return "re:" + p;
  });
  Start();
  auto r = sock->DoOneOffStream(platform::Background(), Bytes(R"({"q":1})"), false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->view(), R"(re:{"q":1})");
  // The client acknowledges the response and ends its side of stream 0.
  EXPECT_TRUE(gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypeEndOfData && f.stream == 0; }));
  EXPECT_TRUE(gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypeAck && f.stream == 0; }));

  // With `noAckNoData` the call returns on the establish answer alone. Waiting for data here would
  // not end, as the gateway sends none and the clock stands still.
  auto none = sock->DoOneOffStream(platform::Background(), Bytes("no answer"), true);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());

  auto frames = gw.Frames();
  std::vector<std::pair<int, std::string>> opens;
  for (const auto& f : frames) {
    if (f.type == FrameTypeEstabStream) opens.emplace_back(f.stream, f.payload);
  }
  // IDs count up from 0, and a one-off stream opened without parameters sends "{}" in its
  // establish frame.
  EXPECT_EQ(opens, (std::vector<std::pair<int, std::string>>{{0, "{}"}, {1, "{}"}}));
  auto flagged = gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypeData && f.stream == 1; });
  ASSERT_TRUE(flagged.has_value());
  EXPECT_FALSE(flagged->requiresAck);

  // A new connection numbers its streams from 0 again.
  gw.Drop();
  // A dropped connection ends Connect with an error, unlike Disconnect. Waiting for it also makes
  // sure the socket is closed before Start dials again.
  EXPECT_FALSE(Ended().has_value());
  Start();
  ASSERT_TRUE(sock->DoOneOffStream(platform::Background(), Bytes("again"), false).has_value());
  auto again = gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypeData && f.payload == "again"; });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->stream, 0);
  EXPECT_EQ(again->connection, 2);
}

// Collects the payloads pushed to a stream. The handler runs on a thread of the connection while
// the test waits on its own, so the mutex guards the list. The handler keeps a pointer to this
// object.
struct Pushed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  FrameHandler Handler() {
    return [this](const platform::Context&, const Bytes& p) {
      {
        std::lock_guard lock(mu);
        payloads.emplace_back(p.view());
      }
      cv.notify_all();
      return platform::Ok();
    };
  }
  // Waits for `n` payloads counted from the beginning; nothing is removed. At the deadline it
  // returns what has arrived, so a shortfall shows up in the caller's comparison.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, testkit::kWaitDeadline, [&] { return payloads.size() >= n; });
    return payloads;
  }
};

TEST_F(SocketFixture, PersistentStreamLife) {
  Start();
  Pushed pushed;
  platform::Event closedByGateway;
  auto s = sock->EstablishStream(platform::Background(), std::nullopt, Bytes("first"), "db 1", pushed.Handler(),
                                 [&] { closedByGateway.Set(); });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const StreamID id = (*s)->ID();
  EXPECT_EQ(id, 0);
  ASSERT_TRUE((*s)->SendData(platform::Background(), Bytes("second")).has_value());

  // Two frames in one message reach the handler in order, and are acknowledged.
  DataFrame p1(id, "p1", true, 100), p2(id, "p2", true, 101);
  gw.Send(Encode({&p1, &p2}));
  EXPECT_EQ(pushed.WaitFor(2), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypeAck && f.ackID == 101; }));

  std::vector<std::pair<int, std::string>> sent;
  for (const auto& f : gw.Frames()) {
    if (f.type == FrameTypeData || f.type == FrameTypeEstabStream) sent.emplace_back(f.type, f.payload);
  }
  // The establish frame (type 15) goes first, with an empty payload because no parameters were
  // given, then the first payload and the later send as data frames (type 13).
  EXPECT_EQ(sent, (std::vector<std::pair<int, std::string>>{{15, ""}, {13, "first"}, {13, "second"}}));

  // The gateway ends the stream: onClose runs, later data for the ID is
  // treated as for an unknown stream, and sending fails without a write.
  EndOfDataWithReasonFrame eod(id, EndOfDataReasonUpstreamTermination);
  DataFrame late(id, "late", true, 102);
  // Both frames share one message, so the late data is handled right after the stream has ended.
  gw.Send(Encode({&eod, &late}));
  ASSERT_TRUE(closedByGateway.WaitFor(testkit::kWaitDeadline));
  EXPECT_TRUE(gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypeAck && f.ackID == 102; }));
  EXPECT_EQ(platform::ErrorText((*s)->SendData(platform::Background(), Bytes("third"))), "dgw: stream already closed");
  // The acknowledgement of the late frame has been seen by now, so a size of 2 shows its payload
  // did not reach the handler.
  EXPECT_EQ(pushed.WaitFor(2).size(), 2u);
  EXPECT_TRUE(Logged("Received data frame for unknown stream"));
  EXPECT_TRUE(Logged("UpstreamTermination"));
}

TEST_F(SocketFixture, ConnectionEndReleasesWaitingSend) {
  Start();
  Pushed pushed;
  auto s = sock->EstablishStream(platform::Background(), Bytes("{}"), std::nullopt, "", pushed.Handler(), nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Keeps SendData waiting for its acknowledgement. The manual clock does not move, so only the
  // end of the connection can release it.
  gw.AnswerAcks(false);
  auto sending = std::async(std::launch::async, [&] { return (*s)->SendData(platform::Background(), Bytes("x")); });
  // The drop must come after the data frame has gone out; earlier, the send could fail for another
  // reason than the missing acknowledgement.
  ASSERT_TRUE(gw.WaitForFrame([](const Frame_& f) { return f.type == FrameTypeData && f.payload == "x"; }));
  gw.Drop();
  EXPECT_EQ(platform::ErrorText(sending.get()), "dgw: stream closed before ack");
  auto st = Ended();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("dgw: reading message: ")) << st.error().Text();
}

TEST_F(SocketFixture, FailuresThatEndTheConnection) {
  {
    gw.EstablishAnswer(R"({"code":500})");
    Start();
    Pushed pushed;
    auto s = sock->EstablishStream(platform::Background(), std::nullopt, std::nullopt, "db 2", pushed.Handler(),
                                   nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "dgw: failed to establish stream 0: dgw: establish error: code 500");
    // A failed establish is passed on as the fatal error of the connection, so Connect ends with
    // the same text the caller of EstablishStream got.
    EXPECT_EQ(platform::ErrorText(Ended()), s.error().Text());
    gw.EstablishAnswer(R"({"code":200})");
  }
  {
    auto o = Options();
    o.OnConnect = [this](const platform::Context&, const FatalErrorFunc&) {
      ready.Set();
      return platform::Status(platform::Fail("no sync"));
    };
    // Start reuses the socket, so the failing OnConnect has to be put into its options. It still
    // sets `ready`, which Start waits for.
    sock->UpdateOptions([&](SocketOptions& opts) { opts.OnConnect = o.OnConnect; });
    Start();
    EXPECT_EQ(platform::ErrorText(Ended()), "dgw: OnConnect error: no sync");
  }
}

TEST_F(SocketFixture, ReaderFinishesWhenDispatcherHasEnded) {
  Start();
  platform::Event release;
  auto s = sock->EstablishStream(
      platform::Background(), std::nullopt, std::nullopt, "", [&](const platform::Context&, const Bytes&) {
        // Hold the dispatcher while the reader fills the queue, then fail.
        release.WaitFor(200ms);
        return platform::Status(platform::Fail("handler broke"));
      },
      nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  std::string message;
  // 200 frames in one message give the reader plenty to queue while the handler holds the
  // dispatcher on the first. When the handler then fails nobody empties the queue, and Connect
  // returns only if the reader gives up as well.
  for (uint16_t i = 0; i < 200; ++i) DataFrame((*s)->ID(), "x", false, i).MarshalAppend(message);
  gw.Send(message);
  EXPECT_EQ(platform::ErrorText(Ended()), "dgw: frame handler error: handler broke");
}

TEST_F(SocketFixture, DialFailureCarriesStatus) {
  gw.RejectWith(403);
  sock = NewSocket(Options());
  auto st = sock->Connect(platform::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "dgw: failed to dial socket: websocket: expected handshake response status code 101 but got 403 "
            "(status code 403)");
  // The detailed text does not hide the kind of error: it still matches the dial failure.
  EXPECT_TRUE(platform::Is(st.error(), ErrFailedToDial));
  EXPECT_FALSE(sock->IsConnected());
}

TEST(SocketStreamIDs, CountWrapAndSkipIDsInUse) {
  auto s = NewSocket(SocketOptions{});
  // Claiming only hands out a number and puts nothing in the table, so the counter runs through 0
  // to 65535 without finding an ID in use.
  for (uint32_t want = 0; want <= 65535; ++want) {
    auto id = Peer::ClaimNextStreamID(*s);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(*id, want);
  }
  auto stream = [&] {
    // These streams only occupy table entries and are never run, so they need no connection or
    // clock, and the shared ID 0 does not matter: the table key decides.
    return std::make_shared<OneOffStream>(platform::log::Logger(), nullptr, 0, nullptr, Peer::Tasks(*s), true, true);
  };
  Peer::SetStream(*s, 2, stream());
  EXPECT_EQ(Peer::ClaimNextStreamID(*s).value(), 1);  // 65536 modulo 65535
  // 65537 modulo 65535 is 2, which is taken, so the claim moves on to 65538, which gives 3.
  EXPECT_EQ(Peer::ClaimNextStreamID(*s).value(), 3);  // 2 is in use

  // Filling 0 to 65534 is enough: past 65535 the counter is reduced modulo 65535, which yields at
  // most 65534. The claim must then fail instead of searching forever.
  for (StreamID id = 0; id < 65535; ++id) Peer::SetStream(*s, id, stream());
  auto exhausted = Peer::ClaimNextStreamID(*s);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_TRUE(platform::Is(exhausted.error(), ErrExhaustedStreamIDs));
}

}  // namespace
}  // namespace parlox::dgw
