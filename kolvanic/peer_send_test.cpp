// Peer messages for the account's own devices: message keys, the request for
// an unreadable message, the peer node with its push priority, read by the
// own primary device, and the sends through the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/oxCommon/OXCommon.pb.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/key_store_fixture.h"
#include "kolvanic/testing/ombrix_send_fixture.h"
#include "kolvanic/testing/signal_peer.h"

namespace kolvanic {
namespace {

using binary::Node;
using testing::Attr;
using testing::LID;
using testing::PN;
using testing::SignalPeer;
using testing::Zdr;
using types::JID;

// Runs a client against a fake service and checks the messages it addresses to its own account. A
// SignalPeer plays the primary device: it hands out a key bundle, and later decrypts what the
// client encrypted, so payloads are compared as the phone would read them. Tests that expect a
// message to go out first call StartSessionWithPhone; the others show that a failed send puts no
// message stanza on the connection. The first test needs only a client that never connects.
const JID& kOwnPN = testing::kOmbrixOwnPN;
const JID& kOwnLID = testing::kOmbrixOwnLID;

// Passes each chat and sender to both builders, so that the key inside the request for an
// unreadable message is held to the same rules as the key built directly.
TEST(MessageKey, FromMeAndParticipant) {
  auto device = std::make_shared<store::Device>();
  device->SetID(kOwnPN);
  device->SetLID(kOwnLID);
  auto client = Client::NewClient(device);
  const JID group{"123", 0, 0, 0, std::string(types::GroupServer)};
  struct Row {
    const char* name;
    JID chat;
    JID sender;
    bool fromMe;
    std::string participant;
  };
  const Row rows[] = {
      {"someone else in a group", group, PN("2000", 3), false, "2000@s.ombrix.net"},
      {"someone else in a group by LID", group, LID("800", 4), false, "800@lid"},
      {"someone else on a broadcast list", types::StatusBroadcastListJID, PN("2000", 3), false, "2000@s.ombrix.net"},
      {"one-to-one by phone number", PN("2000"), PN("2000", 3), false, ""},
      {"one-to-one by LID", LID("800"), LID("800", 1), false, ""},
      {"one-to-one on zdr", Zdr("77"), Zdr("77"), false, ""},
      {"the own user by phone number", group, PN("1000", 5), true, ""},
      {"the own user by LID", group, LID("900", 7), true, ""},
      {"the own user on another server", group, Zdr("1000"), true, ""},
      {"a sender without server", group, JID{}, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const OXCommon::MessageKey key = ClientTestPeer(*client).BuildMessageKey(row.chat, row.sender, "m-1");
    EXPECT_EQ(key.remotejid(), row.chat.String());
    EXPECT_EQ(key.id(), "m-1");
    EXPECT_EQ(key.fromme(), row.fromMe);
    // An unset protobuf string reads as empty, so comparing the value alone would not notice a
    // participant that was set to an empty string.
    EXPECT_EQ(key.has_participant(), !row.participant.empty());
    EXPECT_EQ(key.participant(), row.participant);

    const OXE2E::Message request = ClientTestPeer(*client).BuildUnavailableMessageRequest(row.chat, row.sender, "m-1");
    ASSERT_TRUE(request.has_protocolmessage());
    EXPECT_EQ(request.protocolmessage().type(), OXE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
    const auto& op = request.protocolmessage().peerdataoperationrequestmessage();
    EXPECT_EQ(op.peerdataoperationrequesttype(), OXE2E::PLACEHOLDER_MESSAGE_RESEND);
    ASSERT_EQ(op.placeholdermessageresendrequest_size(), 1);
    // Comparing the serialized bytes covers every field of the key at once, including which of
    // them are set.
    EXPECT_EQ(op.placeholdermessageresendrequest(0).messagekey().SerializeAsString(), key.SerializeAsString());
  }
}

// Logs the client in with a key store behind it and keeps a simulated phone at the own user's LID.
// No session exists after SetUp; a test that has to encrypt starts one itself.
class PeerSendTest : public testing::KeyStoreServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // A fatal failure inside a helper only returns from that helper, so the macro is needed to
    // stop SetUp here as well.
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(kOwnPN));
    device_->SetLID(kOwnLID);
    MakeClient();
    ConnectAndLogIn();
    // Connected through the test service's settings, then without Zedadorad.
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
    auto phone = SignalPeer::New(LID("900"));
    ASSERT_TRUE(phone.has_value()) << phone.error().Text();
    phone_ = std::move(*phone);
    // The tests address the phone as 1000 by phone number, while its session is kept under LID
    // 900. This mapping leads from the one to the other.
    ASSERT_TRUE(device_->LIDs()->PutLIDMapping(ctx_, LID("900"), PN("1000")).has_value());
  }

  // A session with the own primary device, as a key exchange leaves it.
  void StartSessionWithPhone() {
    // Encrypting one message with the phone's bundle is enough to create the client's side of the
    // session. The ciphertext of "hello" is dropped and the phone never sees it, so the phone's
    // side begins with the first peer message it decrypts.
    auto bundle = phone_->Bundle();
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
    auto first = ClientTestPeer(*client_).encryptMessageForDevice(ctx_, "hello", phone_->JID(), bundle->get(), {}, nullptr);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
  }

  // The peer message's plaintext as the phone reads it.
  OXE2E::Message ReadAtPhone(const Node& message) {
    // The checks here are EXPECTs because gtest's ASSERT macros need a function returning void.
    // After a failure the message comes back empty or incomplete, and the caller's comparison runs
    // on that.
    OXE2E::Message got;
    auto plain = phone_->DecryptDM(kOwnLID, message.GetChildByTag("enc"));
    EXPECT_TRUE(plain.has_value()) << plain.error().Text();
    if (plain) {
      EXPECT_TRUE(got.ParseFromString(*plain));
    }
    return got;
  }

  const platform::Context ctx_ = platform::Background();
  std::unique_ptr<SignalPeer> phone_;
};

// Prepares a node for each kind of peer message without sending it, which is why all rows can
// share the id "p-1". Each node is then decrypted by the phone over the one session, in the order
// the rows were encrypted.
TEST_F(PeerSendTest, PeerNodesAndPushPriorities) {
  ASSERT_NO_FATAL_FAILURE(StartSessionWithPhone());
  OXE2E::Message keyRequest;
  keyRequest.mutable_protocolmessage()->set_type(OXE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  keyRequest.mutable_protocolmessage()->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("k1");
  OXE2E::Message history;
  history.mutable_protocolmessage()->set_type(OXE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  history.mutable_protocolmessage()->mutable_peerdataoperationrequestmessage()->set_peerdataoperationrequesttype(
      OXE2E::HISTORY_SYNC_ON_DEMAND);
  // This request has the same protocol message type as the on-demand history request and differs
  // in its operation type. The two rows together show that the priority depends on the operation:
  // "high_force" for history, none here.
  const OXE2E::Message unavailable = ClientTestPeer(*client_).BuildUnavailableMessageRequest(PN("2000"), PN("2000", 1), "m-9");
  OXE2E::Message text;
  text.set_conversation("hi");
  struct Row {
    const char* name;
    // The rows refer to the messages above instead of copying them, so those locals have to
    // outlive the loop.
    const OXE2E::Message& message;
    JID to;
    std::string priority;
    std::string privacySensitive;
  };
  const Row rows[] = {
      {"app-state key request", keyRequest, PN("1000"), "high", ""},
      {"on-demand history request", history, PN("1000"), "high_force", "1"},
      {"unavailable-message request", unavailable, PN("1000"), "", ""},
      {"a plain message to the LID", text, LID("900"), "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SendTimings timings;
    auto node = ClientTestPeer(*client_).preparePeerMessageNode(ctx_, row.to, "p-1", row.message, timings);
    ASSERT_TRUE(node.has_value()) << node.error().Text();
    EXPECT_EQ(node->Tag, "message");
    EXPECT_EQ(Attr(*node, "id"), "p-1");
    EXPECT_EQ(Attr(*node, "type"), "text");
    EXPECT_EQ(Attr(*node, "category"), "peer");
    // The node keeps the address the caller gave, even when the encryption used the session under
    // the LID.
    EXPECT_EQ(Attr(*node, "to"), row.to.String());
    EXPECT_EQ(Attr(*node, "push_priority"), row.priority);
    EXPECT_EQ(Attr(*node, "privacy_sensitive"), row.privacySensitive);
    const auto children = node->GetChildren();
    std::vector<std::string> tags;
    for (const auto& c : children) tags.push_back(c.Tag);
    // The phone has not answered yet: each is a pre-key message, which
    // carries the device identity.
    EXPECT_EQ(tags, (std::vector<std::string>{"meta", "enc", "device-identity"}));
    EXPECT_EQ(Attr(children[0], "appdata"), "default");
    EXPECT_EQ(Attr(children[1], "v"), "2");
    EXPECT_EQ(Attr(children[1], "type"), "pkmsg");
    EXPECT_EQ(ReadAtPhone(*node).SerializeAsString(), row.message.SerializeAsString());
  }
}

// Leaves out StartSessionWithPhone, so the mapping to the LID is found but there is no session to
// encrypt with.
TEST_F(PeerSendTest, WithoutASessionNothingIsSent) {
  OXE2E::Message text;
  text.set_conversation("hi");
  SendTimings timings;
  auto sent = ClientTestPeer(*client_).sendPeerMessage(ctx_, PN("1000"), "p-2", text, timings);
  ASSERT_FALSE(sent.has_value());
  // The text names both addresses: the phone number the caller passed, and the Signal address of
  // LID 900 where a session was looked for.
  EXPECT_EQ(sent.error().Text(),
            "failed to encrypt peer message for 1000@s.ombrix.net: can't encrypt message for device: no signal "
            "session established with " + LID("900").SignalAddress().String());
  EXPECT_TRUE(service_.Stanzas().empty() ||
              std::ranges::none_of(service_.Stanzas(), [](const Node& n) { return n.Tag == "message"; }));
}

// The requests the client makes of its phone reach it through the service.
TEST_F(PeerSendTest, RequestsReachThePhone) {
  ASSERT_NO_FATAL_FAILURE(StartSessionWithPhone());
  types::MessageInfo unreadable;
  unreadable.Chat = PN("2000");
  unreadable.Sender = PN("2000", 1);
  unreadable.ID = "m-7";
  OXE2E::Message keyRequest;
  keyRequest.mutable_protocolmessage()->set_type(OXE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  keyRequest.mutable_protocolmessage()->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("k1");
  struct Row {
    const char* name;
    // The functions return nothing to the test, so a failed request shows only in the missing
    // stanza and in the log, which is checked at the end.
    std::function<void()> request;
    OXE2E::Message want;
    std::string priority;
  };
  const Row rows[] = {
      {"app-state keys", [&] { ClientTestPeer(*client_).requestAppStateKeys(ctx_, {"k1"}); }, keyRequest, "high"},
      {"an unreadable message", [&] { ClientTestPeer(*client_).immediateRequestMessageFromPhone(ctx_, unreadable); },
       ClientTestPeer(*client_).BuildUnavailableMessageRequest(PN("2000"), PN("2000", 1), "m-7"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Login and earlier rows have left stanzas behind. Only those from this index on belong to the
    // row: with 12 recorded before the call, the scan starts at index 12.
    const size_t before = service_.Stanzas().size();
    row.request();  // returns once the service acknowledged the message
    std::vector<Node> sent;
    auto all = service_.Stanzas();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].Tag == "message") sent.push_back(all[i]);
    }
    // Exactly one message is expected, so a repeated send fails too, and the checks below can rely
    // on the first element.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Attr(sent[0], "to"), "1000@s.ombrix.net");
    EXPECT_EQ(Attr(sent[0], "category"), "peer");
    EXPECT_EQ(Attr(sent[0], "push_priority"), row.priority);
    EXPECT_EQ(ReadAtPhone(sent[0]).SerializeAsString(), row.want.SerializeAsString());
  }
  EXPECT_EQ(LogCount("Failed to send"), 0u);
  EXPECT_EQ(LogCount("Requested message m-7 from phone"), 1u);
}

// The ID is removed after the login, so the connection is up and only the send itself finds it
// missing. The error has to come before a response waiter is registered.
TEST_F(PeerSendTest, WithoutADeviceIDNothingIsSent) {
  device_->SetID(std::nullopt);
  OXE2E::Message text;
  text.set_conversation("hi");
  auto [result, err] = client_->SendPeerMessage(ctx_, text);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "the store doesn't contain a device JID");
  EXPECT_TRUE(ClientTestPeer(*client_).AwaitedResponses().empty());
  EXPECT_TRUE(std::ranges::none_of(service_.Stanzas(), [](const Node& n) { return n.Tag == "message"; }));
}

// In Zedadorad mode the own address is on "zdr", where no message can go:
// the request fails, and leaves neither the send lock taken nor a waiter.
class ZedadoradPeerSendTest : public testing::FakeServiceTest {};

// Uses the plain fixture, whose settings keep Zedadorad mode on, unlike PeerSendTest, which
// switches it off after the login.
TEST_F(ZedadoradPeerSendTest, RequestsFailOnTheOwnZdrAddress) {
  ConnectAndLogIn();
  const OXE2E::Message request = ClientTestPeer(*client_).BuildUnavailableMessageRequest(Zdr("5"), Zdr("5"), "m-3");
  auto [result, err] = client_->SendPeerMessage(platform::Background(), request);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "can't send message to unknown server zdr");
  EXPECT_TRUE(ClientTestPeer(*client_).AwaitedResponses().empty());
  // The lock can be taken only if the failed send released it. The ASSERT keeps the unlock below
  // from running on a lock that was not obtained.
  ASSERT_TRUE(ClientTestPeer(*client_).messageSendLock().try_lock());
  ClientTestPeer(*client_).messageSendLock().unlock();
  EXPECT_TRUE(std::ranges::none_of(service_.Stanzas(), [](const Node& n) { return n.Tag == "message"; }));
}

}  // namespace
}  // namespace kolvanic
