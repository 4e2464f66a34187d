/*
 * Drives a client against a fake server and checks how it connects, disconnects and reconnects.
 * The fixture supplies the server, the client and a test clock, and each test sets the server's
 * answer before connecting. Results are then read from three sides: what the server saw (dials,
 * handshakes, close codes), which events were emitted and what was logged. The reconnect runs on
 * tasks of its own, so tests wait for an event or log line before they count. The last test needs
 * no server and checks the error classification alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "kolvanic/testing/fake_service_fixture.h"
#include "platform/websocket/websocket.h"

namespace kolvanic {
namespace {

using testing::Node;
using namespace std::chrono_literals;

class ConnectTest : public testing::FakeServiceTest {};

// Returns the first match by exact name. A missing header and an empty one both give "", so the
// expectations compare with non-empty values.
std::string Header(const testkit::FakeE2EEServer::Dial& d, const std::string& name) {
  for (const auto& [k, v] : d.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST_F(ConnectTest, LogsInWithTheZedadoradEndpointAndGoesActive) {
  // Options are read when connecting, so the extra header has to be set before ConnectAndLogIn.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.WebSocketHeaders["X-Extra"] = {"1"}; });
  ConnectAndLogIn();
  const auto dials = server_.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].target, "/ws/chat");
  EXPECT_EQ(Header(dials[0], "Origin"), "https://origin.test");
  EXPECT_EQ(Header(dials[0], "User-Agent"), "test agent");
  EXPECT_EQ(Header(dials[0], "Cache-Control"), "no-cache");
  EXPECT_EQ(Header(dials[0], "X-Extra"), "1");
  EXPECT_TRUE(client_->IsLoggedIn());
  EXPECT_EQ(ClientTestPeer(*client_).AutoReconnectErrors(), 0);
  EXPECT_EQ(ClientTestPeer(*client_).LastSuccessfulConnect(), clock_->Now());

  // This query comes from postConnect, where SetPassive(ctx, false) is sent as an "active" child
  // once the login has succeeded.
  const auto passive = Queries("passive");
  ASSERT_EQ(passive.size(), 1u);
  EXPECT_EQ(testing::Attr(passive[0], "type"), "set");
  EXPECT_EQ(testing::Attr(passive[0], "to"), std::string(types::DefaultUserServer));
  ASSERT_EQ(passive[0].GetChildren().size(), 1u);
  EXPECT_EQ(passive[0].GetChildren()[0].Tag, "active");

  // A second Connect on a live socket must be refused before it dials: the error is
  // ErrAlreadyConnected, the old connection stays up and the handshake count remains 1.
  auto again = client_->Connect();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(platform::Is(again.error(), ErrAlreadyConnected));
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(server_.Handshakes(), 1);
}

TEST_F(ConnectTest, ARemoteCloseEmitsOneDisconnectedAndReconnectsAtOnce) {
  ConnectAndLogIn();
  server_.Close(1000);
  // The count is 2 because the login above already emitted the first Connected; the second one
  // belongs to the reconnect.
  ASSERT_TRUE(WaitForEvent("events.Connected", 2));
  EXPECT_EQ(CountEvents("events.Disconnected"), 1u);
  EXPECT_EQ(server_.Handshakes(), 2);
  EXPECT_EQ(LogCount("Automatically reconnecting after 0s"), 1u);
}

TEST_F(ConnectTest, AnExplicitDisconnectEmitsNothingAndDoesNotReconnect) {
  ConnectAndLogIn();
  client_->Disconnect();
  ASSERT_TRUE(server_.WaitForClientClose());
  EXPECT_EQ(server_.ClientCloseCode(), 1000);
  EXPECT_FALSE(client_->IsConnected());
  // With the socket gone and a disconnect requested, the wait has to report false.
  EXPECT_FALSE(client_->WaitForConnection(5s));
  // Connecting again proves the client was free to act on the close.
  ConnectAndLogIn();
  // One handshake for each explicit login; a third would mean that an automatic reconnect had
  // slipped in between.
  EXPECT_EQ(server_.Handshakes(), 2);
  EXPECT_EQ(CountEvents("events.Disconnected"), 0u);
  EXPECT_EQ(LogCount("Automatically reconnecting"), 0u);
}

TEST_F(ConnectTest, WaitingForTheConnectionEndsOnDisconnect) {
  server_.SetGreeting({});  // connected, never logged in
  ASSERT_TRUE(client_->Connect().has_value());
  // Starts at -1 so that a waiter that never stored its answer cannot pass for one that returned
  // false. The join below makes sure the answer is in before it is read.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = client_->WaitForConnection(5s) ? 1 : 0; });
  ASSERT_TRUE(server_.WaitForHandshake());
  client_->Disconnect();
  waiter.join();
  EXPECT_EQ(result, 0);
}

// The first Connect returns success because 503 is retryable and the option is on. The retries
// then wait 0, 2, 4 and 6 seconds; the first three fail and the last gets through.
TEST_F(ConnectTest, RetryableFirstFailuresReconnectWithALinearBackOff) {
  server_.RejectWith(503);
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.InitialAutoReconnect = true; });
  ASSERT_TRUE(client_->Connect().has_value());
  ASSERT_TRUE(WaitForEvent("events.Disconnected"));
  ASSERT_TRUE(WaitForLog("Automatically reconnecting after 0s"));
  for (int wait : {2, 4, 6}) {
    ASSERT_TRUE(WaitForLog("Automatically reconnecting after " + std::to_string(wait) + "s"));
    // Counted before the clock moves, so that the growth seen by AdvanceUntil comes from this
    // round's attempt.
    const size_t dials = server_.Dials().size();
    // The server starts accepting before the last wait runs out, so the attempt after 6 seconds
    // succeeds.
    if (wait == 6) server_.RejectWith(0);
    const auto moved = AdvanceUntil([&] { return server_.Dials().size() > dials; }, 250ms);
    EXPECT_GE(moved, std::chrono::seconds(wait)) << "wait " << wait;
  }
  ASSERT_TRUE(WaitForEvent("events.Connected"));
  // A successful login sets the failure count back to zero, so a later loss of the connection
  // starts again from the shortest wait.
  EXPECT_EQ(ClientTestPeer(*client_).AutoReconnectErrors(), 0);
  // The attempts after 0, 2 and 4 seconds each log one error. The failed first Connect logs a
  // different text and is not counted.
  EXPECT_EQ(LogCount("Error reconnecting after autoreconnect sleep"), 3u);
}

TEST_F(ConnectTest, AHookThatSaysNoEndsReconnecting) {
  server_.RejectWith(503);
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.InitialAutoReconnect = true; });
  std::atomic<int> asked{0};
  client_->SetAutoReconnectHook([&](const platform::Error&) {
    ++asked;
    return false;
  });
  ASSERT_TRUE(client_->Connect().has_value());
  ASSERT_TRUE(WaitForLog("AutoReconnectHook returned false, not reconnecting"));
  EXPECT_EQ(asked, 1);
  // One dial from Connect and one from the first retry. The hook is asked only after a failed
  // retry, not after the first failure, so it was called once.
  EXPECT_EQ(server_.Dials().size(), 2u);
}

// Background reconnect is switched on in both cases, so the returned error shows that the kind of
// failure, not the option, decides.
TEST_F(ConnectTest, FailuresThatAreNotRetryableAreReturned) {
  struct Case {
    const char* name;
    std::function<void(ConnectTest&)> arrange;
    const char* text;
  } cases[] = {
      {"upgrade refused with 401", [](ConnectTest& t) { t.server_.RejectWith(401); },
       "failed to dial ombrix web websocket"},
      {"certificate of another root",
       [](ConnectTest& t) {
         // The upgrade is accepted here, so the failure has to come from the handshake, where the
         // server's chain does not match the other root.
         t.server_.RejectWith(0);
         ClientTestPeer(*t.client_).changeOptions(
             [&](auto& o) { o.Handshake.Root = testing::TestChain(std::string(32, 'k')).second; });
       },
       "noise handshake failed: failed to verify server cert: failed to verify intermediate cert signature"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.InitialAutoReconnect = true; });
    auto st = client_->Connect();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << c.name << ": " << st.error().Text();
    EXPECT_EQ(CountEvents("events.Disconnected"), 0u) << c.name;
    EXPECT_EQ(LogCount("Automatically reconnecting"), 0u) << c.name;
    TearDown();
  }
}

// Without a usable certificate root the client dials nothing: no server,
// forged chain or not, ever sees a connection or a login payload.
TEST_F(ConnectTest, RefusesToDialWithoutAUsableRoot) {
  struct Case {
    const char* name;
    CertRoot root;
  } cases[] = {
      {"unset", CertRoot{}},
      {"all zero", CertRoot{std::string(32, '\0'), 0}},
      {"the build's root", DefaultCertRoot()},
  };
  for (const auto& c : cases) {
    if (checkCertRoot(c.root)) continue;  // a build given a real root
    // With this option on, a refusal wrongly taken for retryable would return success and emit
    // Disconnected; both are checked.
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.InitialAutoReconnect = true; });
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.Handshake.Root = c.root; });
    auto st = client_->Connect();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(platform::Is(st.error(), ErrNoCertRoot)) << c.name << ": " << st.error().Text();
    EXPECT_FALSE(client_->IsConnected()) << c.name;
  }
  // Checked once after the loop, so it covers all the roots tried.
  EXPECT_TRUE(server_.Dials().empty());
  EXPECT_EQ(CountEvents("events.Disconnected"), 0u);
}

TEST(RetryableConnectError, StatusCodesAndDialFailures) {
  // Carries both the dial error and a status, like a refused upgrade. The 401 case is false only
  // if the status is looked at before ErrDialFailed.
  auto status = [](int code) {
    return platform::Error::WrapAll(
        {socket::ErrDialFailed,
         platform::Error::WithDetail("bad status", std::make_shared<socket::ErrWithStatusCode>(code))},
        "%w: %w");
  };
  // The cases sit on the edges of the rule: 504 is the last retryable code and 505 the first
  // beyond it. A reset inside the handshake counts through its NetworkDetail, while the same
  // wrapping around plain text does not.
  struct Case {
    platform::Error err;
    bool retryable;
  } cases[] = {
      {status(408), true},  {status(500), true},  {status(504), true},
      {status(401), false}, {status(505), false}, {platform::Error::Wrap(socket::ErrDialFailed, "%w: refused"), true},
      {platform::Error("noise handshake failed: timed out waiting for handshake response"), false},
      {platform::Error::Wrap(platform::Error::WithDetail("websocket: write: Connection reset by peer",
                                                         std::make_shared<platform::websocket::NetworkDetail>(ECONNRESET)),
                             "noise handshake failed: failed to send handshake message: %w"),
       true},
      {platform::Error::Wrap(platform::Error("websocket: write: stream truncated"),
                             "noise handshake failed: failed to send handshake message: %w"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryableConnectError(c.err), c.retryable) << c.err.Text();
}

}  // namespace
}  // namespace kolvanic
