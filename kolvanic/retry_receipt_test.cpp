// Retry receipts from other devices: a Signal peer that asks for one of the
// client's sent messages gets it encrypted anew, and decrypts exactly the
// message the client sent; devices that were not sent the message get nothing.
#include <gtest/gtest.h>

#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/signal/prekeys.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/key_store_fixture.h"
#include "kolvanic/testing/signal_peer.h"
#include "platform/crypto/crypto.h"
#include "platform/log/context_logger.h"

namespace kolvanic::retry_receipt_tests {
namespace {

using namespace std::chrono_literals;
using binary::Node;
using store::sqlstore::testing::Zdr;
using testing::Attr;
using testing::SignalPeer;
using types::JID;
using App = OXMsgApplication::MessageApplication;

const JID kGroup{"123-456", 0, 0, 0, std::string(types::GroupServer)};
// The client is device 2 of user 1, so 1:5 and 1:9 in the tests below are other devices of the
// same account.
const JID kSelf = Zdr("1", 2);

// A sent message: a consumer message with `fill` applied, with a franking key.
std::shared_ptr<const App> Sent(const std::function<void(OXConsumerApplication::ConsumerApplication&)>& fill) {
  OXConsumerApplication::ConsumerApplication consumer;
  fill(consumer);
  auto app = std::make_shared<App>();
  // A failed marshal is only recorded with EXPECT, because a function that returns a value can't
  // use ASSERT; the message then goes on with an empty subprotocol.
  auto sub = proto::bastionutil::Marshal(consumer, 1);
  EXPECT_TRUE(sub.has_value());
  *app->mutable_payload()->mutable_subprotocol()->mutable_consumermessage() = sub.value_or(OXCommon::SubProtocol{});
  // The fixed 32-byte key lets OneToOneResends compute the expected franking tag itself.
  app->mutable_metadata()->set_frankingkey(std::string(32, 'k'));
  return app;
}
// Two calls with the same text build equal messages, so a test can compare a resend with a fresh
// SentText instead of keeping the one it stored.
std::shared_ptr<const App> SentText(const std::string& text) {
  return Sent([&](auto& c) { c.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text); });
}

// The tests share one course: Exchange gives client and peer a session where one is wanted,
// Remember stores a message with the devices it was sent to, Deliver hands the client a receipt
// built by Retry and returns the nodes it sent, and Open and AppOf turn such a node back into the
// message.
class RetryReceiptTest : public testing::KeyStoreServiceTest {
 protected:
  // The order matters: the key store is set up for kSelf before the client is made, and the option
  // is changed before the login. ASSERT_NO_FATAL_FAILURE is needed because a fatal failure inside
  // a helper ends just that helper.
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(kSelf));
    MakeClient();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
    ConnectAndLogIn();
    // Exchange starts its sessions from the client's bundle at the service, so the tests must not
    // begin before the upload.
    ASSERT_TRUE(testkit::WaitUntil([&] { return service_.HasUpload(); }, "the client uploaded its pre-keys"));
  }

  // The client and the peer exchange a message: both hold a session.
  void Exchange(SignalPeer& peer) {
    // The peer is the one that starts the session, and the client gets its side by decrypting the
    // peer's "hello". Having received a message, the client can answer with a plain "msg" rather
    // than a "pkmsg", which OneToOneResends checks.
    auto bundle = service_.Bundle(kSelf);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
    ASSERT_TRUE(peer.StartSession(kSelf, bundle->get()).has_value());
    auto hello = peer.EncryptDM(kSelf, "hello");
    ASSERT_TRUE(hello.has_value());
    // Decrypts directly on device_, the client's own store, so the session is there when a resend
    // looks for it, without a message passing through the client.
    auto read = SignalPeer::Over(device_)->DecryptDM(peer.JID(), *hello);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
  }
  // Puts a sent message into the client's ring as the send does.
  void Remember(const JID& chat, const std::string& id, std::shared_ptr<const App> app, std::vector<JID> devices) {
    // The message is stored first and its device list is then set under the same chat and ID. A
    // retry is answered for devices on that list.
    ASSERT_TRUE(ClientTestPeer(*client_).addRecentMessage(platform::Background(), chat, id, std::move(app)).has_value());
    ClientTestPeer(*client_).setRecentMessageDevices(chat, id, std::move(devices));
  }

  // A retry receipt from `asker` (of `chat` when it is a group) for `id`.
  static Node Retry(const JID& asker, const std::string& id, int count, std::optional<JID> group = std::nullopt,
                    std::optional<JID> recipient = std::nullopt, std::vector<Node> extra = {}) {
    // The two timestamps differ on purpose: the receipt has 1700000200 and its "retry" child
    // 1700000100. The resent node is expected to carry the child's.
    Node n{"receipt", {{"id", id}, {"t", std::string("1700000200")}, {"type", std::string("retry")}}, {}};
    // In a group the receipt comes from the group and names the asker as participant; otherwise it
    // comes from the asker itself.
    if (group) {
      n.Attrs["from"] = *group;
      n.Attrs["participant"] = asker;
    } else {
      n.Attrs["from"] = asker;
    }
    // Set when another own device asks: the receipt is then from that device, and the recipient
    // tells which chat the message belongs to.
    if (recipient) n.Attrs["recipient"] = *recipient;
    // "retry" must stay the first child, since RefusalsAreAckedWithoutAResend removes the count
    // from children[0]. The registration string needs its explicit length of 4: it starts with a
    // zero byte, so without the length it would be empty.
    std::vector<Node> children{
        Node{"retry",
             {{"id", id}, {"t", std::string("1700000100")}, {"count", std::to_string(count)}, {"v", std::string("1")}},
             {}},
        Node{"registration", {}, binary::Bytes{std::string("\0\0\0\7", 4)}}};
    for (auto& e : extra) children.push_back(std::move(e));
    n.Content = std::move(children);
    return n;
  }
  // The peer's own key material as a retry receipt carries it.
  static std::vector<Node> KeysOf(SignalPeer& peer) {
    auto& d = *peer.Device();
    // The pre-key is generated in the peer's own store, so the peer holds the private half when a
    // "pkmsg" built on it arrives.
    auto pre = d.PreKeys()->GenOnePreKey(platform::Background());
    EXPECT_TRUE(pre.has_value());
    // Same children in the same order as SendRetryReceipt puts into its "keys" node, here with an
    // empty device-identity.
    return {Node{"keys",
                 {},
                 std::vector<Node>{Node{"type", {}, binary::Bytes{std::string("\x05")}},
                                   Node{"identity", {}, binary::Bytes{d.IdentityKey->Pub}},
                                   signal::preKeyToNode(**pre), signal::preKeyToNode(*d.SignedPreKey),
                                   Node{"device-identity", {}, binary::Bytes{}}}}};
  }


  // What `peer` reads from a resent message: the transport record.
  OXMsgTransport::MessageTransport Open(SignalPeer& peer, const Node& message) {
    OXMsgTransport::MessageTransport t;
    // The resend is encrypted pairwise for the asker, also for a group message, hence DecryptDM
    // with the client as sender. A failure is recorded and leaves an empty record.
    auto plain = peer.DecryptDM(kSelf, message.GetChildByTag("enc"));
    EXPECT_TRUE(plain.has_value()) << plain.error().Text();
    EXPECT_TRUE(t.ParseFromString(plain.value_or("")));
    return t;
  }
  // The application message inside a transport record.
  static App AppOf(const OXMsgTransport::MessageTransport& t) {
    App app;
    EXPECT_EQ(t.payload().applicationpayload().version(), 2);
    EXPECT_TRUE(app.ParseFromString(t.payload().applicationpayload().payload()));
    return app;
  }
  static std::string AttrsOf(const Node& n) {
    // Joins all attributes into one string, so a comparison fails on an unexpected attribute as
    // well as on a missing or wrong one.
    std::string out;
    for (const auto& [k, v] : n.Attrs) out += (out.empty() ? "" : " ") + k + "=" + binary::ValueText(v);
    return out;
  }

};

TEST_F(RetryReceiptTest, OneToOneResends) {
  struct Row {
    std::string name;
    int count;
    bool exchange;       // the client holds a session with the asker
    bool keysInReceipt;  // the receipt carries the asker's keys
    size_t fetches;      // pre-key fetches the resend made
  };
  // The rows cover the three sources of a session: the stored one, a bundle fetched from the
  // service, and the keys in the receipt. Only the second costs a fetch.
  const std::vector<Row> rows = {
      {"existing session, first retry", 1, true, false, 0},
      {"no session: a fetched bundle", 1, false, false, 1},
      {"the receipt's own keys", 1, false, true, 0},
      {"the receipt's keys win over an existing session", 3, true, true, 0},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new asker and ID per row, 200:1 with M0, then 201:1 with M1 and so on, keep sessions and
    // retry counters of one row out of the next.
    const JID asker = Zdr(std::to_string(200 + n), 1);
    const std::string id = "M" + std::to_string(n++);
    SignalPeer& peer = Peer(asker);
    if (row.exchange) Exchange(peer);
    auto app = SentText("hello " + id);
    Remember(asker.ToNonAD(), id, app, {asker, Zdr("1", 5)});
    // The fetch counter runs on across rows, so the row's own fetches are the difference from
    // here, taken after Exchange.
    const size_t fetches = service_.KeyFetches();
    auto sent = Deliver(Retry(asker, id, row.count, std::nullopt, std::nullopt,
                              row.keysInReceipt ? KeysOf(peer) : std::vector<Node>{}));
    // The message was also sent to 1:5, but one node goes out: a retry is answered to the device
    // that asked, not to the whole list.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(service_.KeyFetches() - fetches, row.fetches);
    const Node& msg = sent[0];
    EXPECT_EQ(AttrsOf(msg), "device_fanout=false id=" + id + " t=1700000100 to=" + asker.String() + " type=text");
    const Node enc = msg.GetChildByTag("enc");
    EXPECT_EQ(Attr(enc, "count"), std::to_string(row.count));
    // "pkmsg" marks a session newly built from a bundle. In the last row the client had a session,
    // yet the receipt's keys replace it, so "msg" is left for the first row.
    EXPECT_EQ(Attr(enc, "type"), row.exchange && !row.keysInReceipt ? "msg" : "pkmsg");
    auto got = AppOf(Open(peer, msg));
    EXPECT_EQ(got.SerializeAsString(), app->SerializeAsString());
    // The franking tag is the one of the original message.
    const Node franking = msg.GetChildByTag("franking", "franking_tag");
    const auto* tag = std::get_if<binary::Bytes>(&franking.Content);
    ASSERT_NE(tag, nullptr);
    // The tag is the HMAC-SHA256 of the serialized application message under the franking key in
    // its metadata.
    EXPECT_EQ(tag->data, platform::crypto::HmacSha256(std::string(32, 'k'), app->SerializeAsString()));
  }
}

TEST_F(RetryReceiptTest, LaterRetriesRebuildTheSessionAtMostHourly) {
  const JID asker = Zdr("300", 1);
  SignalPeer& peer = Peer(asker);
  Exchange(peer);
  Remember(asker.ToNonAD(), "H1", SentText("h"), {asker});
  // Delivers one retry with the given count, checks that the peer can read the resend, and returns
  // how many pre-key fetches it took.
  auto fetchesFor = [&](int count) {
    const size_t before = service_.KeyFetches();
    auto sent = Deliver(Retry(asker, "H1", count));
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      EXPECT_EQ(AppOf(Open(peer, sent[0])).SerializeAsString(), SentText("h")->SerializeAsString());
    }
    return service_.KeyFetches() - before;
  };
  // A count of 2 makes the client fetch a bundle although it has a session; a count of 1 with a
  // session takes no fetch, as OneToOneResends shows.
  EXPECT_EQ(fetchesFor(2), 1u);
  EXPECT_EQ(fetchesFor(2), 0u);  // within the hour
  EXPECT_EQ(fetchesFor(3), 0u);
  const auto start = clock_->Now();
  // Moves the fake clock in steps of 60 seconds until more than an hour has passed since the last
  // retry, giving up after two hours.
  AdvanceUntil([&] { return clock_->Now() - start > 1h; }, 60s, 2h);
  EXPECT_EQ(fetchesFor(2), 1u);
}

TEST_F(RetryReceiptTest, TheTenthRequestIsDropped) {
  const JID asker = Zdr("310", 1);
  SignalPeer& peer = Peer(asker);
  Exchange(peer);
  Remember(asker.ToNonAD(), "T1", SentText("t"), {asker});
  size_t resent = 0;
  for (int i = 1; i <= 10; ++i) {
    // The receipt says count 1 each time, so the limit rests on the client's own counter of
    // requests, not on the number the asker sends.
    auto sent = Deliver(Retry(asker, "T1", 1));
    resent += sent.size();
    for (const auto& m : sent) EXPECT_EQ(AppOf(Open(peer, m)).SerializeAsString(), SentText("t")->SerializeAsString());
  }
  EXPECT_EQ(resent, 9u);
  EXPECT_EQ(LogCount("Dropping retry request from 310:1@zdr for T1: internal retry counter is 10"), 1u);
}

TEST_F(RetryReceiptTest, RefusalsAreAckedWithoutAResend) {
  const JID asker = Zdr("320", 1);
  SignalPeer& peer = Peer(asker);
  Exchange(peer);
  const JID stranger = Zdr("666", 1);
  SignalPeer& strangerPeer = Peer(stranger);
  // The stranger gets a session too, so a missing resend can't be put down to missing keys.
  Exchange(strangerPeer);
  Remember(asker.ToNonAD(), "U1", SentText("u"), {asker, Zdr("320", 2)});
  // The same message asked for by a device it was not sent to, in its chat
  // and as another own device would ask for it.
  EXPECT_TRUE(Deliver(Retry(Zdr("320", 3), "U1", 1)).empty());
  // The recipient leads the lookup to chat 320, where U1 is found, but 1:9 is not among the
  // devices it was sent to. Being an own device is not enough.
  EXPECT_TRUE(Deliver(Retry(Zdr("1", 9), "U1", 1, std::nullopt, asker.ToNonAD())).empty());
  EXPECT_EQ(LogCount("Ignoring retry receipt for 320@zdr/U1 from 320:3@zdr"), 1u);
  EXPECT_EQ(LogCount("Ignoring retry receipt for 320@zdr/U1 from 1:9@zdr"), 1u);
  // A stranger asking for an ID of another chat finds nothing.
  EXPECT_TRUE(Deliver(Retry(stranger, "U1", 1)).empty());
  // Messages are looked up by chat and ID together: U1 is stored under 320@zdr, while the
  // stranger's receipt points to 666@zdr.
  EXPECT_EQ(LogCount("couldn't find message U1"), 1u);
  // No "retry" child; no count.
  Node bare{"receipt", {{"from", asker}, {"id", std::string("U2")}, {"t", std::string("1700000200")},
                        {"type", std::string("retry")}}, {}};
  EXPECT_TRUE(Deliver(bare).empty());
  Node noCount = Retry(asker, "U3", 1);
  auto children = noCount.GetChildren();
  children[0].Attrs.erase("count");
  noCount.Content = children;
  EXPECT_TRUE(Deliver(noCount).empty());
  // The three are the stranger's request, the bare receipt and the one without a count. The two
  // unlisted devices are logged as ignored instead.
  EXPECT_EQ(LogCount("Failed to handle retry receipt"), 3u);
}

TEST_F(RetryReceiptTest, GroupRetryCarriesTheOwnSenderKey) {
  const JID asker = Zdr("330", 1);
  SignalPeer& peer = Peer(asker);
  Exchange(peer);
  Remember(kGroup, "G1", SentText("g"), {asker, Zdr("331", 0)});
  auto sent = Deliver(Retry(asker, "G1", 1, kGroup));
  ASSERT_EQ(sent.size(), 1u);
  // The node is addressed to the group with the asker as participant, and has no device_fanout,
  // unlike a one-to-one resend.
  EXPECT_EQ(AttrsOf(sent[0]), "id=G1 participant=330:1@zdr t=1700000100 to=123-456@g.ombrix.net type=text");
  auto transport = Open(peer, sent[0]);
  EXPECT_EQ(AppOf(transport).SerializeAsString(), SentText("g")->SerializeAsString());
  const auto& skdm = transport.protocol().ancillary().skdm();
  EXPECT_EQ(skdm.groupid(), kGroup.String());
  // With it the asker reads the client's group messages.
  ASSERT_TRUE(testing::ProcessDistribution(*peer.Device(), kGroup, kSelf, skdm.axolotlsenderkeydistributionmessage())
                  .has_value());
  // Encrypts with the client's own sender key from device_. The peer can read the result only if
  // the distribution message it just processed belongs to that key.
  auto group = SignalPeer::Over(device_)->EncryptGroup(kGroup, "next");
  ASSERT_TRUE(group.has_value()) << group.error().Text();
  auto read = peer.DecryptGroup(kGroup, kSelf, *group);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, "next");
}

TEST_F(RetryReceiptTest, OwnMessageForAnotherOwnDeviceCarriesItsChat) {
  const JID other = Zdr("1", 5);
  SignalPeer& peer = Peer(other);
  Exchange(peer);
  const JID chat = Zdr("340", 0);
  Remember(chat, "O1", SentText("o"), {Zdr("340", 0), other});
  auto sent = Deliver(Retry(other, "O1", 1, std::nullopt, chat));
  ASSERT_EQ(sent.size(), 1u);
  // "to" is the device that asked and "recipient" the chat; the encrypted record names the chat
  // once more as its destination.
  EXPECT_EQ(AttrsOf(sent[0]), "device_fanout=false id=O1 recipient=340@zdr t=1700000100 to=1:5@zdr type=text");
  auto transport = Open(peer, sent[0]);
  EXPECT_EQ(AppOf(transport).SerializeAsString(), SentText("o")->SerializeAsString());
  EXPECT_EQ(transport.protocol().integral().dsm().destinationjid(), "340@zdr");
}

TEST_F(RetryReceiptTest, NodeTypeFollowsTheContent) {
  const JID asker = Zdr("350", 1);
  SignalPeer& peer = Peer(asker);
  Exchange(peer);
  // An image message without any fields is enough, since the node type depends on which content is
  // set.
  auto image = Sent([](auto& c) { c.mutable_payload()->mutable_content()->mutable_imagemessage(); });
  // A payload that is not a consumer message.
  auto other = std::make_shared<App>();
  other->mutable_payload()->mutable_subprotocol()->mutable_bastion()->set_payload("b");
  Remember(asker.ToNonAD(), "N1", image, {asker});
  Remember(asker.ToNonAD(), "N2", other, {asker});
  auto first = Deliver(Retry(asker, "N1", 1));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Attr(first[0], "type"), "media");
  EXPECT_EQ(Attr(first[0].GetChildByTag("enc"), "mediatype"), "image");
  EXPECT_EQ(AppOf(Open(peer, first[0])).SerializeAsString(), image->SerializeAsString());
  auto second = Deliver(Retry(asker, "N2", 1));
  ASSERT_EQ(second.size(), 1u);
  // Content that is not a consumer message falls back to "text" and gets no mediatype.
  EXPECT_EQ(Attr(second[0], "type"), "text");
  EXPECT_FALSE(second[0].GetChildByTag("enc").Attrs.contains("mediatype"));
  EXPECT_EQ(AppOf(Open(peer, second[0])).SerializeAsString(), other->SerializeAsString());
}

TEST_F(RetryReceiptTest, AFetchCutOffLeavesTheReceiptUnacked) {
  const JID asker = Zdr("360", 1);
  Peer(asker);  // no session: the resend needs a fetch
  Remember(asker.ToNonAD(), "C1", SentText("c"), {asker});
  const Node node = Retry(asker, "C1", 1);
  // The receipt is built by hand because tryHandleRetryReceipt is called directly here, which lets
  // the test pass a context it can cancel.
  events::Receipt receipt;
  receipt.MessageSource.Chat = asker.ToNonAD();
  receipt.MessageSource.Sender = asker;
  receipt.MessageIDs = {"C1"};
  receipt.Type = types::ReceiptTypeRetry;
  // The cancelled round comes first, while the client is still connected; Disconnect in the second
  // round ends the connection for good.
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "disconnected");
    // Each round gets its own context, so the cancellation of the first doesn't carry over into
    // the second.
    const platform::Context ctx = platform::log::WithLogger(
        platform::WithCancel(platform::Background()), platform::log::Logger(sink_, platform::log::Level::kDebug));
    if (cancelled) {
      ctx.Cancel();
    } else {
      client_->Disconnect();
    }
    const size_t before = LogCount(R"("cancelled":true)");
    ClientTestPeer(*client_).tryHandleRetryReceipt(ctx, receipt, node);
    EXPECT_EQ(LogCount(R"("cancelled":true)"), before + 1);
  }
  EXPECT_EQ(LogCount("Failed to handle retry receipt for 360@zdr/C1"), 2u);
}

}  // namespace
}  // namespace kolvanic::retry_receipt_tests
