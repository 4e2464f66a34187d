/*
 * Drives a client against a fake server and checks which events it emits for failure, stream
 * error, success and backlog nodes, and whether it comes back once the server closes the stream.
 * The parameterised suites take rows of Outcome: each feeds the row's node to the client, as the
 * greeting or after login, waits for its effect and then hands the row to Expect, which closes the
 * connection and checks the rest. The remaining tests send their own nodes and look at handshakes,
 * the stored LID, the time offset and the order of events.
 */
#include <gtest/gtest.h>

#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic {
namespace {

using testing::Node;
using namespace std::chrono_literals;

// Waiting for this line shows that the close has been handled, so that Expect can then check the
// absence of a Disconnected event without a sleep.
constexpr const char* kExpectedClose = "OnDisconnect() called, but it was expected, so not emitting event";

// What follows a node from the server once the server closes the stream:
// either the client comes back by itself or it stays away as told.
struct Outcome {
  const char* name;
  Node node;
  const char* event;  // "" for none
  bool reconnects;
  bool deletesDevice;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in failure
// messages instead of raw bytes.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class ConnectionEventsTest : public testing::FakeServiceTest, public ::testing::WithParamInterface<Outcome> {
 protected:
  // Waits for the event (or the proof that none came) and for what follows the close.
  void Expect(const Outcome& o) {
    server_.Close(1000);
    if (o.reconnects) {
      // The first handshake belongs to the test's own connect, so the second can only be the
      // client's reconnect.
      ASSERT_TRUE(server_.WaitForHandshakes(2));
      ASSERT_TRUE(WaitForEvent("events.Disconnected"));
    } else {
      ASSERT_TRUE(WaitForLog(kExpectedClose));
      // A count of zero means something only after the log line above; before it the close might
      // still be in progress.
      EXPECT_EQ(CountEvents("events.Disconnected"), 0u);
      EXPECT_EQ(server_.Handshakes(), 1);
    }
    if (*o.event) {
      ASSERT_TRUE(WaitForEvent(o.event));
      // The wait above is met by one event; the count catches a second one emitted when the stream
      // closed.
      EXPECT_EQ(CountEvents(o.event), 1u);
    }
    EXPECT_EQ(container_->deletes.load(), o.deletesDevice ? 1 : 0);
  }
};

// An empty message leaves the attribute out altogether. Reason 402 also carries a code and an
// expiry: the 3600 seconds set here come back as "1h0m0s" in the expected ban text.
Node Failure(int reason, const std::string& message = "") {
  binary::AttrMap attrs{{"reason", std::to_string(reason)}};
  if (!message.empty()) attrs["message"] = message;
  if (reason == 402) {
    attrs["code"] = std::string("101");
    attrs["expire"] = std::string("3600");
  }
  return Node{"failure", attrs, {}};
}

class LoginFailureTest : public ConnectionEventsTest {};

TEST_P(LoginFailureTest, FailureNodes) {
  const Outcome& o = GetParam();
  server_.SetGreeting({testing::Encode(o.node)});
  // Connect itself succeeds in every row; the refusal shows only afterwards, as an event or a log
  // line.
  ASSERT_TRUE(client_->Connect().has_value());
  // Waiting before Expect closes the stream proves that the event comes from the node and not from
  // the close.
  if (*o.event) {
    ASSERT_TRUE(WaitForEvent(o.event));
  }
  // For the 503 row, which has no event, this line is the only sign that the node was handled
  // before the close.
  ASSERT_TRUE(WaitForLog("connect failure"));
  Expect(o);
  EXPECT_EQ(CountEvents("events.Connected"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LoginFailureTest,
    ::testing::Values(
        Outcome{"unknown 415", Failure(415, "bad"), "events.ConnectFailure 415 bad", false, false},
        Outcome{"server error 503", Failure(503), "", true, false},
        Outcome{"logged out 401", Failure(401), "events.LoggedOut on connect 401", false, true},
        Outcome{"logged out 403", Failure(403), "events.LoggedOut on connect 403", false, true},
        Outcome{"temporary ban", Failure(402),
                "events.TemporaryBan You've been temporarily banned: 101: you sent too many messages to people who "
                "don't have you in their address books. The ban expires in 1h0m0s",
                false, false},
        Outcome{"client outdated", Failure(405), "events.ClientOutdated", false, false}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores here, so "unknown 415" becomes
      // "unknown_415". Names must stay distinct after this replacement. The cast is needed because
      // isalnum is undefined for negative char values.
      std::string n = info.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// Empty arguments leave their part out: ("", "replaced") gives a node with no code and one
// conflict child, ("503", "") a code and no children.
Node StreamError(const std::string& code, const std::string& conflict) {
  binary::AttrMap attrs;
  if (!code.empty()) attrs["code"] = code;
  binary::NodeContent content;
  if (!conflict.empty()) content = std::vector<Node>{Node{"conflict", {{"type", conflict}}, {}}};
  return Node{"stream:error", attrs, content};
}

class StreamErrorTest : public ConnectionEventsTest {};

TEST_P(StreamErrorTest, StreamErrorNodes) {
  const Outcome& o = GetParam();
  ConnectAndLogIn();
  Send(o.node);
  if (*o.event) {
    ASSERT_TRUE(WaitForEvent(o.event));
  } else {
    ASSERT_TRUE(WaitForLog("stream error"));
  }
  // Checked before the close, so it is the stream error itself that must end the logged-in state.
  EXPECT_FALSE(client_->IsLoggedIn());
  Expect(o);
}

// Three rows share code 401 and differ only in the conflict child: device_removed logs out and
// deletes the device, replaced only reports the replacement, and no conflict ends in a plain
// StreamError with a reconnect.
INSTANTIATE_TEST_SUITE_P(
    Codes, StreamErrorTest,
    ::testing::Values(Outcome{"device removed", StreamError("401", "device_removed"), "events.LoggedOut on stream 401",
                              false, true},
                      Outcome{"replaced with 401", StreamError("401", "replaced"), "events.StreamReplaced", false, false},
                      Outcome{"replaced without code", StreamError("", "replaced"), "events.StreamReplaced", false,
                              false},
                      Outcome{"401 without conflict", StreamError("401", ""), "events.StreamError 401", true, false},
                      Outcome{"server error 503", StreamError("503", ""), "", true, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

class ConnectSuccessTest : public testing::FakeServiceTest {};

TEST_F(ConnectSuccessTest, Code515ReconnectsAtOnce) {
  ConnectAndLogIn();
  Send(StreamError("515", ""));
  // ConnectAndLogIn accounts for the first Connected event; the second must follow from the node
  // alone, as the test never closes the stream.
  ASSERT_TRUE(WaitForEvent("events.Connected", 2));
  EXPECT_EQ(server_.Handshakes(), 2);
  EXPECT_EQ(CountEvents("events.Disconnected"), 0u);
}

TEST_F(ConnectSuccessTest, TheSuccessNodeFillsTheLIDAndTheServerTimeOffset) {
  const types::JID lid{"9", 0, 0, 0, std::string(types::HiddenUserServer)};
  struct Case {
    const char* name;
    types::JID stored;
    std::optional<types::JID> sent;
    types::JID want;
    int saves;
  } cases[] = {
      {"new LID", {}, lid, lid, 1},
      {"other LID replaces the stored one", types::JID{"8", 0, 0, 0, std::string(types::HiddenUserServer)}, lid, lid, 1},
      {"no LID keeps the stored one", lid, std::nullopt, lid, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    device_->SetLID(c.stored);
    binary::AttrMap attrs{{"t", std::string("1700000100")}};
    if (c.sent) attrs["lid"] = *c.sent;
    server_.SetGreeting({testing::Encode(Node{"success", attrs, {}})});
    ConnectAndLogIn();
    EXPECT_EQ(device_->LID(), c.want) << c.name;
    // The exchange also sets the counter back to zero, so the next row counts only its own saves.
    EXPECT_EQ(container_->puts.exchange(0), c.saves) << c.name;
    // The node's t is 1700000100, so an offset of 100 s means that the client's clock reads
    // 1700000000.
    EXPECT_EQ(ClientTestPeer(*client_).serverTimeOffset(), 100s) << c.name;
    TearDown();
  }
}

TEST_F(ConnectSuccessTest, ADeviceWithoutIDIgnoresTheSuccessNode) {
  // The ID has to go before MakeClient, so that the new client starts with an unpaired device.
  device_->SetID(std::nullopt);
  MakeClient();
  ASSERT_TRUE(client_->Connect().has_value());
  ASSERT_TRUE(WaitForLog("Received connect success without pairing, ignoring"));
  EXPECT_FALSE(client_->IsLoggedIn());
  EXPECT_TRUE(Queries("passive").empty());
  EXPECT_EQ(CountEvents("events.Connected"), 0u);
}

TEST_F(ConnectSuccessTest, BacklogInformationIsReportedInOrder) {
  ConnectAndLogIn();
  Send(Node{"ib", {},
            std::vector<Node>{Node{"offline_preview",
                                   {{"count", std::string("30")}, {"message", std::string("12")}},
                                   {}},
                              Node{"unknown", {}, {}}, Node{"offline", {{"count", std::string("5")}}, {}}}});
  ASSERT_TRUE(WaitForEvent("events.OfflineSyncCompleted 5"));
  // Comparing the whole list proves both the order and that the unknown child between the two
  // others emits nothing.
  EXPECT_EQ(Events(), (std::vector<std::string>{"events.Connected", "events.OfflineSyncPreview 30/12",
                                                "events.OfflineSyncCompleted 5"}));
}

}  // namespace
}  // namespace kolvanic
