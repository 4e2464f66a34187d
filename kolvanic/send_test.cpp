// Encrypted sends against the test service: the client on a real key store
// sends to devices that are Signal peers; each peer decrypts its "to" node,
// and the tests read the transport record, the node and the send's result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kolvanic/errors.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxBastionApplication/OXBastionApplication.pb.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/key_store_fixture.h"
#include "kolvanic/testing/signal_peer.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using binary::Node;
using store::sqlstore::testing::Zdr;
using testing::Attr;
using testing::SignalPeer;
using types::JID;
using Consumer = OXConsumerApplication::ConsumerApplication;
using Metadata = OXMsgApplication::MessageApplication_Metadata;
using namespace std::chrono_literals;

const JID kSendGroup{"123-456", 0, 0, 0, std::string(types::GroupServer)};
// The sending device, 1:2@zdr. Its account is 1@zdr, and 1:3@zdr stands for another device of the
// same account.
const JID kSelf = Zdr("1", 2);

std::shared_ptr<const Consumer> Text(const std::string& text) {
  auto c = std::make_shared<Consumer>();
  c->mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  return c;
}
// Lets a test fill any part of the consumer message, and then shares it as const, which is the
// form the send takes.
std::shared_ptr<const Consumer> With(const std::function<void(Consumer&)>& fill) {
  auto c = std::make_shared<Consumer>();
  fill(*c);
  return c;
}

SendExtraParams Extra(std::string id, std::chrono::nanoseconds timeout = {}, bool peer = false) {
  SendExtraParams p;
  p.ID = std::move(id);
  p.Timeout = timeout;
  p.Peer = peer;
  return p;
}

std::string Texts(const std::vector<JID>& jids) {
  std::string out;
  for (const auto& j : jids) out += (out.empty() ? "" : " ") + j.String();
  return out;
}

// "key=value ..." of a node's attributes, sorted by key.
std::string AttrText(const Node& n) {
  std::string out;
  for (const auto& [k, v] : n.Attrs) out += (out.empty() ? "" : " ") + k + "=" + binary::ValueText(v);
  return out;
}
std::vector<std::string> ChildTags(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}
// Gives an empty string when the content is not bytes, so a comparison with a real value fails
// instead of throwing.
std::string Content(const Node& n) {
  const auto* b = std::get_if<binary::Bytes>(&n.Content);
  return b ? b->data : "";
}

// Checks the mapping from message to node attributes alone, without a client or the service.
TEST(NodeAttributes, ByMessageKind) {
  using Sub = proto::bastion::MessageApplicationSub;
  struct Row {
    std::string name;
    Sub message;
    // The values stand in the order node type, media type, edit, decrypt-fail and poll type, as in
    // the failure text below.
    messageNodeAttrs want;
  };
  // Calling a mutable accessor already makes the submessage present, so most rows pick a kind
  // without setting a field in it.
  auto content = [](auto set) {
    return Sub(With([&](Consumer& c) { set(*c.mutable_payload()->mutable_content()); }));
  };
  using C = OXConsumerApplication::ConsumerApplication_Content;
  // A revoke sits in the application data and not in the content. Whether the key is marked as
  // from oneself decides the edit value: 7 for an own message, 8 for someone else's.
  auto revoke = [](bool fromMe) {
    return Sub(With([&](Consumer& c) {
      c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(fromMe);
    }));
  };
  // Some rows fix the fallbacks. Audio counts as "ptt" only if that flag is true, a view-once
  // message takes the media type of what it wraps, and an empty consumer message or an unsupported
  // kind ends as plain "text".
  const std::vector<Row> rows{
      {"image", content([](C& c) { c.mutable_imagemessage(); }), {"media", "image", "", "", ""}},
      {"video", content([](C& c) { c.mutable_videomessage(); }), {"media", "video", "", "", ""}},
      {"voice note", content([](C& c) { c.mutable_audiomessage()->set_ptt(true); }), {"media", "ptt", "", "", ""}},
      {"audio, PTT false", content([](C& c) { c.mutable_audiomessage()->set_ptt(false); }),
       {"media", "audio", "", "", ""}},
      {"audio, no PTT", content([](C& c) { c.mutable_audiomessage(); }), {"media", "audio", "", "", ""}},
      {"document", content([](C& c) { c.mutable_documentmessage(); }), {"media", "document", "", "", ""}},
      {"sticker", content([](C& c) { c.mutable_stickermessage(); }), {"media", "sticker", "", "", ""}},
      {"location", content([](C& c) { c.mutable_locationmessage(); }), {"media", "location", "", "", ""}},
      {"live location", content([](C& c) { c.mutable_livelocationmessage(); }), {"media", "location", "", "", ""}},
      {"contact", content([](C& c) { c.mutable_contactmessage(); }), {"media", "vcard", "", "", ""}},
      {"contacts", content([](C& c) { c.mutable_contactsarraymessage(); }), {"media", "contact_array", "", "", ""}},
      {"view-once image", content([](C& c) { c.mutable_viewoncemessage()->mutable_imagemessage(); }),
       {"media", "image", "", "", ""}},
      {"view-once video", content([](C& c) { c.mutable_viewoncemessage()->mutable_videomessage(); }),
       {"media", "video", "", "", ""}},
      {"text", content([](C& c) { c.mutable_messagetext()->set_text("x"); }), {"text", "", "", "", ""}},
      {"extended text", content([](C& c) { c.mutable_extendedtextmessage(); }), {"text", "", "", "", ""}},
      {"reaction", content([](C& c) { c.mutable_reactionmessage(); }), {"reaction", "", "", "hide", ""}},
      {"edit", content([](C& c) { c.mutable_editmessage(); }), {"text", "", "1", "hide", ""}},
      {"poll creation", content([](C& c) { c.mutable_pollcreationmessage(); }), {"poll", "", "", "", "creation"}},
      {"poll vote", content([](C& c) { c.mutable_pollupdatemessage(); }), {"poll", "", "", "hide", "vote"}},
      {"unsend own", revoke(true), {"text", "", "7", "hide", ""}},
      {"unsend other's", revoke(false), {"text", "", "8", "hide", ""}},
      {"group invite", content([](C& c) { c.mutable_groupinvitemessage(); }), {"text", "", "", "", ""}},
      {"empty consumer message", Sub(std::make_shared<const Consumer>()), {"text", "", "", "", ""}},
      {"bastion", Sub(std::make_shared<const OXBastionApplication::Bastion>()), {"media", "document", "", "", ""}},
      {"other kind", Sub(proto::bastion::Unsupported_Voip{}), {"text", "", "", "", ""}},
  };
  for (const auto& row : rows) {
    const auto got = getAttrsFromDVMessage(row.message);
    EXPECT_EQ(got, row.want) << row.name << ": " << got.nodeType << "/" << got.mediaType << "/" << got.edit << "/"
                             << got.decryptFail << "/" << got.pollType;
  }
}

// Runs a send on a thread of its own, so that the test can meanwhile answer, advance the clock or
// cancel. Start and Finish bracket such a send, and the device and group caches are filled by hand
// to decide whom it reaches.
class SendTest : public testing::KeyStoreServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(kSelf));
    MakeClient();
    ConnectAndLogIn();
  }
  // The context is cancelled before the join, since a send still waiting for its answer would
  // block it. The join comes before the base teardown because the thread uses the client.
  void TearDown() override {
    ctx_.Cancel();  // a send a failing test left waiting ends
    if (task_.joinable()) task_.join();
    FakeServiceTest::TearDown();
  }

  // The client and the peer exchange a message, so the client holds a
  // confirmed session with it and no bundle is needed.
  void Exchange(SignalPeer& peer) {
    // The bundle exists on the service only once the client has uploaded its keys. The peer opens
    // the session from it, and the client's own store then decrypts the greeting, which leaves it
    // with a session the peer has already used. Later messages to this peer are therefore "msg"
    // and not "pkmsg".
    ASSERT_TRUE(testkit::WaitUntil([&] { return service_.HasUpload(); }, "the client uploaded its pre-keys"));
    auto bundle = service_.Bundle(kSelf);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
    ASSERT_TRUE(peer.StartSession(kSelf, bundle->get()).has_value());
    auto hello = peer.EncryptDM(kSelf, "hello");
    ASSERT_TRUE(hello.has_value());
    auto read = SignalPeer::Over(device_)->DecryptDM(peer.JID(), *hello);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
  }
  // Puts the list straight into the client's cache, replacing what was there, so a send needs no
  // device query for this user. The key is the user without a device part, and the lock is the one
  // that goes with the cache.
  void Devices(const JID& user, std::vector<JID> devices) {
    std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
    ClientTestPeer(*client_).userDevicesCache()[user] = deviceCache{std::move(devices), ""};
  }
  // Caches the group so that a send to it does not ask the service for its members. A group that a
  // test has seen dropped is put back in the same way.
  void Members(std::vector<JID> members) {
    ClientTestPeer(*client_).groupCache().Put(kSendGroup, std::make_shared<const groupMetaCache>(groupMetaCache{"", false, std::move(members)}));
  }
  bool GroupCached() {
    return ClientTestPeer(*client_).groupCache().Find(kSendGroup) != nullptr;
  }

  using Outcome = std::pair<SendResult, std::optional<platform::Error>>;
  // Runs a send on a task of its own; join with Finish.
  void Start(const JID& to, proto::bastion::RealMessageApplicationSub message, Metadata* metadata = nullptr,
             std::vector<SendExtraParams> extra = {}) {
    // Cleared before the thread starts, or Finish could take the end of the previous send for the
    // end of this one.
    done_ = false;
    // Captures by value, so the recipient, message and extras outlive this call. For the metadata
    // only the pointer is copied, and the object behind it must live until Finish returns. The
    // context is read through this, so a test that wants a new one has to set it before Start.
    task_ = std::thread([=, this] {
      outcome_ = client_->SendDVMessage(ctx_, to, message, metadata, extra);
      done_ = true;
    });
  }
  // Waits for the send to end; one that does not is cancelled, so the test
  // fails instead of hanging.
  Outcome Finish() {
    EXPECT_TRUE(testkit::WaitUntil([&] { return done_.load(); }, "the send ended"));
    // Frees a send that is stuck, so the join below can return.
    if (!done_) ctx_.Cancel();
    task_.join();
    // Read after the join, which makes the thread's write to the outcome visible here without a
    // lock.
    return *outcome_;
  }
  // Blocks the test until the send is over, so it suits sends that the service answers by itself.
  // Where the test must act in between, it uses Start and Finish.
  Outcome SendNow(const JID& to, proto::bastion::RealMessageApplicationSub message, Metadata* metadata = nullptr,
                  std::vector<SendExtraParams> extra = {}) {
    Start(to, std::move(message), metadata, std::move(extra));
    return Finish();
  }
  // Quiet() but for the send `id` waiting for its answer.
  bool QuietBut(const std::string& id) {
    // Events not yet delivered or nodes still winding down mean that the client has work left.
    if (ClientTestPeer(*client_).UndeliveredEvents() != 0 || ClientTestPeer(*client_).NodesWindingDown() != 0) return false;
    // Not quiet until more clock waits have begun than had at the ping answer, which shows that
    // the client has gone back to waiting on the clock.
    if (clock_->WaitsBegun() <= service_.WaitsAtPingAnswer()) return false;
    for (const auto& w : ClientTestPeer(*client_).AwaitedResponses()) {
      // A response awaited by something else counts as work in progress, unless the service
      // reports it as one that gets no answer.
      if (w != id && !service_.Unanswered(w)) return false;
    }
    return true;
  }
  // The "message" stanzas the service received.
  std::vector<Node> Messages() {
    std::vector<Node> out;
    for (const auto& n : service_.Stanzas()) {
      if (n.Tag == "message") out.push_back(n);
    }
    return out;
  }
  // The transport record a peer reads from its "to" node of `message`.
  OXMsgTransport::MessageTransport Open(const Node& message, const JID& device) {
    // Finds the "to" node by its address and decrypts it with that device's own peer. Decryption
    // uses up the message key, so a node can be opened just once; tests keep the returned record
    // if they need it again.
    OXMsgTransport::MessageTransport t;
    for (const auto& to : message.GetChildByTag("participants").GetChildren()) {
      if (to.AttrGetter().JID("jid") != device) continue;
      auto plain = peers_.at(device)->DecryptDM(kSelf, to.GetChildByTag("enc"));
      EXPECT_TRUE(plain.has_value()) << device.String() << ": " << plain.error().Text();
      // After a failed decryption an empty string is parsed, which is a valid empty record, so the
      // decryption error above is the one reported.
      EXPECT_TRUE(t.ParseFromString(plain.value_or(""))) << device.String();
      return t;
    }
    // Reports the missing node as a failure but still returns an empty record, so the caller's
    // further checks run.
    ADD_FAILURE() << "no node for " << device.String();
    return t;
  }
  // Joins the address and the sorted attributes of "enc", for example "5:1@zdr type=pkmsg v=3".
  std::vector<std::string> ToNodes(const Node& message) {
    std::vector<std::string> out;
    for (const auto& to : message.GetChildByTag("participants").GetChildren()) {
      out.push_back(Attr(to, "jid") + " " + AttrText(to.GetChildByTag("enc")));
    }
    return out;
  }

  platform::Context ctx_ = platform::WithCancel(platform::Background());
  std::thread task_;
  // Atomic because the send's thread sets it while the test thread polls it. The outcome needs no
  // such guard, as it is read after the join.
  std::atomic<bool> done_{false};
  std::optional<Outcome> outcome_;
};

// Five devices cover the cases: 5:1 has a bundle but no session, 5:2 a confirmed session, 5:3
// neither, 1:2 is the sender itself and 1:3 another own device. Three of them get a node.
TEST_F(SendTest, OneToOneNodeAsEachDeviceReadsIt) {
  const JID bob = Zdr("5", 0);
  auto& fresh = Peer(Zdr("5", 1));
  auto& known = Peer(Zdr("5", 2));
  // Makes 5:2 the one device whose node is "msg"; for the others the client has to start a session
  // from a bundle.
  Exchange(known);
  auto& mine = Peer(Zdr("1", 3));
  Devices(bob, {Zdr("5", 1), Zdr("5", 2), Zdr("5", 3)});  // 5:3 has neither session nor bundle
  Devices(Zdr("1", 0), {kSelf, Zdr("1", 3)});
  // The time is given in seconds as text and, like the server ID, must turn up in the send's
  // result.
  service_.OnMessage([](const Node&) {
    testing::FakeService::MessageAck a;
    a.T = "1700000600";
    a.ServerID = 77;
    return a;
  });

  Metadata meta;
  // A value the send has to overwrite: reading 0 afterwards shows that the caller's object was
  // changed and not merely a copy.
  meta.set_frankingversion(5);
  auto [result, err] = SendNow(bob, Text("hi bob"), &meta, {Extra("3000001")});
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(result.ID, "3000001");
  EXPECT_EQ(result.ServerID, 77);
  EXPECT_EQ(result.Timestamp, types::Time(1'700'000'600s));
  // The caller's metadata carries the franking key the tag was made with.
  EXPECT_EQ(meta.frankingversion(), 0);
  // Stops the test here if the key is missing, because the franking check below uses it for the
  // HMAC.
  ASSERT_EQ(meta.frankingkey().size(), 32u);

  auto sent = Messages();
  ASSERT_EQ(sent.size(), 1u);
  const Node& node = sent[0];
  EXPECT_EQ(AttrText(node), "id=3000001 to=5@zdr type=text");
  EXPECT_THAT(ChildTags(node), ElementsAre("participants", "franking", "trace"));
  // The own device is never addressed; the device without keys is left out.
  EXPECT_THAT(ToNodes(node), ElementsAre("5:1@zdr type=pkmsg v=3", "5:2@zdr type=msg v=3", "1:3@zdr type=pkmsg v=3"));
  EXPECT_EQ(LogCount("Failed to encrypt 3000001 for 5:3@zdr: can't encrypt message for device: no signal session "
                     "established"),
            1u);

  // Filled from the first device opened and then compared with the others. The checks of the
  // message body, the franking tag and the kept message all build on these bytes.
  std::string applicationBytes;
  for (const JID& d : {Zdr("5", 1), Zdr("5", 2), Zdr("1", 3)}) {
    const auto t = Open(node, d);
    const auto& app = t.payload().applicationpayload();
    EXPECT_EQ(app.version(), 2) << d.String();
    EXPECT_EQ(t.payload().futureproof(), OXCommon::PLACEHOLDER);
    if (applicationBytes.empty()) applicationBytes = app.payload();
    EXPECT_EQ(app.payload(), applicationBytes) << "every device gets the same message";
    // The padding is one to fifteen bytes long and each byte holds the length, so a padding of
    // three bytes is 03 03 03.
    const std::string& pad = t.protocol().integral().padding();
    ASSERT_FALSE(pad.empty());
    EXPECT_LE(pad.size(), 15u);
    EXPECT_EQ(pad, std::string(pad.size(), char(pad.size())));
    // Only the own other device learns where the message went.
    EXPECT_EQ(t.protocol().integral().has_dsm(), d.User == "1") << d.String();
    // User 1 is the own account, so this branch runs for 1:3 alone. The destination is the chat's
    // user address without a device, and in a one-to-one chat its participant hash stays empty.
    if (d.User == "1") {
      EXPECT_EQ(t.protocol().integral().dsm().destinationjid(), "5@zdr");
      EXPECT_EQ(t.protocol().integral().dsm().phash(), "");
    }
    // A sender key distribution belongs to group sends, so here there must be none.
    EXPECT_FALSE(t.protocol().ancillary().has_skdm());
  }
  OXMsgApplication::MessageApplication app;
  ASSERT_TRUE(app.ParseFromString(applicationBytes));
  EXPECT_EQ(app.metadata().frankingkey(), meta.frankingkey());
  // The application message wraps the consumer message as a separately encoded part with a
  // version, so the text takes a second decoding step.
  auto consumer = proto::bastionutil::Unmarshal<Consumer>(&app.payload().subprotocol().consumermessage(), 1);
  ASSERT_TRUE(consumer.has_value()) << consumer.error().Text();
  EXPECT_EQ(consumer->payload().content().messagetext().text(), "hi bob");
  // The franking tag is the HMAC of the sent application message.
  EXPECT_EQ(Content(node.GetChildByTag("franking").GetChildByTag("franking_tag")),
            platform::crypto::HmacSha256(meta.frankingkey(), applicationBytes));
  const std::string requestID = Content(node.GetChildByTag("trace").GetChildByTag("request_id"));
  ASSERT_EQ(requestID.size(), 16u);
  // These are the marks of a random UUID in its raw sixteen bytes: the upper half of byte 6 is the
  // version, 4, and the top two bits of byte 8 are binary 10. A byte 8 of 0xA7, for instance,
  // shifted right by six gives 2.
  EXPECT_EQ(uint8_t(requestID[6]) >> 4, 4);
  EXPECT_EQ(uint8_t(requestID[8]) >> 6, 2);

  // The ring keeps the message with every device looked up.
  auto kept = ClientTestPeer(*client_).getRecentMessage(bob, "3000001");
  ASSERT_FALSE(kept.IsEmpty());
  // The kept copy is byte for byte the application message that the devices received, not a new
  // encoding that might differ.
  EXPECT_EQ(kept.dv->SerializeAsString(), applicationBytes);
  ASSERT_TRUE(kept.Devices);
  EXPECT_EQ(Texts(*kept.Devices), "5:1@zdr 5:2@zdr 5:3@zdr 1:2@zdr 1:3@zdr");

  // The sessions were saved: the next send needs no bundle, and the request ID is new.
  const size_t fetches = service_.KeyFetches();
  // 5:3 has neither session nor bundle, so it has to leave the list before a send that is expected
  // to fetch no keys.
  Devices(bob, {Zdr("5", 1)});
  Devices(Zdr("1", 0), {kSelf});
  // Passes no extra parameters, so the client picks the message ID itself.
  auto [again, err2] = SendNow(bob, Text("again"));
  ASSERT_FALSE(err2) << err2->Text();
  sent = Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(service_.KeyFetches(), fetches);
  EXPECT_THAT(ToNodes(sent[1]), ElementsAre("5:1@zdr type=pkmsg v=3"));  // unconfirmed until 5:1 answers
  EXPECT_NE(Content(sent[1].GetChildByTag("trace").GetChildByTag("request_id")), requestID);
  (void)fresh;
  (void)mine;
}

// Sends real messages and follows the attributes to where they end up: the "message" node, the
// "meta" child and the "enc" node of the device.
TEST_F(SendTest, NodeAttributesFollowTheContent) {
  const JID bob = Zdr("5", 0);
  Peer(Zdr("5", 1));
  Devices(bob, {Zdr("5", 1)});
  // The own account has just the sending device, so 5:1 is the only addressee and the first "to"
  // node is the one to read.
  Devices(Zdr("1", 0), {kSelf});
  using C = OXConsumerApplication::ConsumerApplication_Content;
  auto content = [](auto set) { return With([&](Consumer& c) { set(*c.mutable_payload()->mutable_content()); }); };
  struct Row {
    std::string name;
    std::shared_ptr<const Consumer> message;
    std::string node;                  // attributes of "message" without id and to
    std::vector<std::string> children;  // tags
    std::string meta;                   // attributes of "meta"
    std::string enc;                    // attributes of the "enc" node but v and type
  };
  // The reaction, edit and unsend rows show "decrypt-fail" both in "meta" and on "enc", whereas
  // "polltype" is found in "meta" alone. The media type goes on "enc" and adds no "meta" node.
  const std::vector<Row> rows{
      {"text", Text("x"), "type=text", {"participants", "franking", "trace"}, "", ""},
      {"image", content([](C& c) { c.mutable_imagemessage(); }), "type=media",
       {"participants", "franking", "trace"}, "", "mediatype=image"},
      {"reaction", content([](C& c) { c.mutable_reactionmessage()->set_text("+"); }), "type=reaction",
       {"participants", "meta", "franking", "trace"}, "decrypt-fail=hide", "decrypt-fail=hide"},
      {"edit", content([](C& c) { c.mutable_editmessage(); }), "edit=1 type=text",
       {"participants", "meta", "franking", "trace"}, "decrypt-fail=hide", "decrypt-fail=hide"},
      {"poll", content([](C& c) { c.mutable_pollcreationmessage(); }), "type=poll",
       {"participants", "meta", "franking", "trace"}, "polltype=creation", ""},
      {"unsend", With([](Consumer& c) {
         c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(true);
       }),
       "edit=7 type=text", {"participants", "meta", "franking", "trace"}, "decrypt-fail=hide", "decrypt-fail=hide"},
  };
  for (const auto& row : rows) {
    // The service keeps the stanzas of earlier rows, so a row checks that the count grew by one
    // and reads the last.
    const size_t before = Messages().size();
    auto [result, err] = SendNow(bob, row.message);
    ASSERT_FALSE(err) << row.name << ": " << err->Text();
    auto sent = Messages();
    ASSERT_EQ(sent.size(), before + 1) << row.name;
    Node node = sent.back();
    // The ID is chosen anew for each send and the recipient is the same in all rows, so neither
    // belongs in the table.
    node.Attrs.erase("id");
    node.Attrs.erase("to");
    EXPECT_EQ(AttrText(node), row.node) << row.name;
    EXPECT_EQ(ChildTags(node), row.children) << row.name;
    // An absent "meta" node is read as an empty text; the list of child tags above tells whether
    // the node was there.
    EXPECT_EQ(node.GetOptionalChildByTag("meta").second ? AttrText(node.GetChildByTag("meta")) : "", row.meta)
        << row.name;
    Node enc = node.GetChildByTag("participants").GetChildByTag("to").GetChildByTag("enc");
    enc.Attrs.erase("v");
    enc.Attrs.erase("type");
    EXPECT_EQ(AttrText(enc), row.enc) << row.name;
  }
}

// Checks both layers of a group send: the pairwise nodes that bring the sender key and the single
// "enc" node that holds the message.
TEST_F(SendTest, GroupSendCarriesOneSenderKeyMessage) {
  auto& member = Peer(Zdr("5", 1));
  auto& mine = Peer(Zdr("1", 3));
  Devices(Zdr("5", 0), {Zdr("5", 1)});
  Devices(Zdr("1", 0), {kSelf, Zdr("1", 3)});
  Members({Zdr("5", 0), Zdr("1", 0)});
  // Includes the sending device, although it gets no node, so the hash covers the devices looked
  // up and not just those addressed.
  const std::string lookedUp = participantListHashV2({Zdr("5", 1), kSelf, Zdr("1", 3)});

  auto image = With([](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_imagemessage(); });
  auto [result, err] = SendNow(kSendGroup, image, nullptr, {Extra("4000001")});
  ASSERT_FALSE(err) << err->Text();
  auto sent = Messages();
  ASSERT_EQ(sent.size(), 1u);
  const Node& node = sent[0];
  EXPECT_EQ(AttrText(node), "id=4000001 phash=" + lookedUp + " to=123-456@g.ombrix.net type=media");
  EXPECT_THAT(ChildTags(node), ElementsAre("participants", "franking", "trace", "enc"));
  // Pairwise nodes carry no media type; the one sender-key node does.
  EXPECT_THAT(ToNodes(node), ElementsAre("5:1@zdr type=pkmsg v=3", "1:3@zdr type=pkmsg v=3"));
  // The sender-key node is added last, after "trace", which is why it can be taken from the end.
  const Node skmsg = node.GetChildren().back();
  EXPECT_EQ(AttrText(skmsg), "mediatype=image type=skmsg v=3");

  // A member reads the distribution pairwise, then the group ciphertext.
  const auto pairwise = Open(node, Zdr("5", 1));
  // The pairwise record for a member carries the key and no message, so the text is read from the
  // group ciphertext alone.
  EXPECT_FALSE(pairwise.has_payload());
  ASSERT_TRUE(pairwise.protocol().ancillary().has_skdm());
  EXPECT_EQ(pairwise.protocol().ancillary().skdm().groupid(), "123-456@g.ombrix.net");
  EXPECT_FALSE(pairwise.protocol().integral().has_dsm());
  // Must come before DecryptGroup: the member has no sender key for this group and sender until it
  // has processed the distribution.
  ASSERT_TRUE(testing::ProcessDistribution(*member.Device(), kSendGroup, kSelf,
                                           pairwise.protocol().ancillary().skdm().axolotlsenderkeydistributionmessage())
                  .has_value());
  auto plain = member.DecryptGroup(kSendGroup, kSelf, skmsg);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  OXMsgTransport::MessageTransport group;
  ASSERT_TRUE(group.ParseFromString(*plain));
  EXPECT_EQ(group.payload().applicationpayload().version(), 2);
  // The record inside the group ciphertext names the message by the ID given to the send.
  EXPECT_EQ(group.protocol().ancillary().backupdirective().messageid(), "4000001");
  EXPECT_EQ(group.protocol().ancillary().backupdirective().actiontype(),
            OXMsgTransport::MessageTransport_Protocol_Ancillary_BackupDirective::UPSERT);
  EXPECT_FALSE(group.protocol().integral().has_dsm());
  // The own other device learns the group as the destination.
  const auto own = Open(node, Zdr("1", 3));
  // This differs from the one-to-one case in the destination alone: here it is the group address.
  EXPECT_EQ(own.protocol().integral().dsm().destinationjid(), "123-456@g.ombrix.net");

  // A reaction: "decrypt-fail" on the pairwise nodes and in "meta", never on the sender-key node.
  auto reaction = With([](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_reactionmessage(); });
  // Reuses the names bound by the first send, so the checks below concern the second.
  std::tie(result, err) = SendNow(kSendGroup, reaction);
  ASSERT_FALSE(err) << err->Text();
  sent = Messages();
  ASSERT_EQ(sent.size(), 2u);
  // Both devices get a pairwise node again, and still as "pkmsg", since neither has answered since
  // the first send.
  EXPECT_THAT(ToNodes(sent[1]),
              ElementsAre("5:1@zdr decrypt-fail=hide type=pkmsg v=3", "1:3@zdr decrypt-fail=hide type=pkmsg v=3"));
  EXPECT_EQ(AttrText(sent[1].GetChildByTag("meta")), "decrypt-fail=hide");
  EXPECT_EQ(AttrText(sent[1].GetChildren().back()), "type=skmsg v=3");
  (void)mine;
}

// Sends twice in each row. The first send gets the hash under test in its ack, and the second
// shows, by whether it asks for the group, if the cached entry was used.
TEST_F(SendTest, AMismatchingParticipantHashDropsTheGroup) {
  Peer(Zdr("5", 1));
  Devices(Zdr("5", 0), {Zdr("5", 1)});
  Devices(Zdr("1", 0), {kSelf});
  const std::string computed = participantListHashV2({Zdr("5", 1), kSelf});
  std::atomic<int> groupQueries{0};
  // Answers a group query with the same two members that the cache had, so the send after a drop
  // can go through. Other queries get an empty result.
  service_.OnQuery([&](const Node& q) {
    Node answer = testing::EmptyResult(q);
    if (Attr(q, "xmlns") == "w:g2") {
      ++groupQueries;
      answer.Content = std::vector<Node>{
          Node{"group", {{"id", std::string("123-456")}},
               std::vector<Node>{Node{"participant", {{"jid", Zdr("5", 0)}}, {}},
                                 Node{"participant", {{"jid", Zdr("1", 0)}}, {}}}}};
    }
    return std::vector<Node>{answer};
  });
  struct Row {
    std::string phash;  // in the ack
    bool dropped;
  };
  // An ack without a hash and one with the hash the client computed both leave the group cached.
  // The third hash differs and removes it.
  const std::vector<Row> rows{{"", false}, {computed, false}, {"2:AAAAAAAA", true}};
  for (const auto& row : rows) {
    // Starts the row from a cached group, whatever the row before did to it.
    Members({Zdr("5", 0), Zdr("1", 0)});
    service_.OnMessage([&](const Node&) {
      testing::FakeService::MessageAck a;
      a.Phash = row.phash;
      return a;
    });
    // Log lines and queries add up over the rows, so both are compared with their values from
    // before the send.
    const size_t warnings = LogCount("Server returned different participant list hash when sending to 123-456@g.ombrix.net");
    const int queries = groupQueries.load();
    auto [result, err] = SendNow(kSendGroup, Text("x"));
    // A mismatch is logged and clears the cache, but the send itself still succeeds.
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(GroupCached(), !row.dropped) << row.phash;
    EXPECT_EQ(LogCount("Server returned different participant list hash when sending to 123-456@g.ombrix.net"),
              warnings + (row.dropped ? 1 : 0))
        << row.phash;
    // The next send asks for the group only when it was dropped.
    service_.OnMessage(nullptr);
    // Goes out with the service's default answer restored, so this row's hash cannot act a second
    // time. The query count is expected to rise by one after a drop and to stay as it was
    // otherwise.
    std::tie(result, err) = SendNow(kSendGroup, Text("y"));
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(groupQueries.load(), queries + (row.dropped ? 1 : 0)) << row.phash;
  }
}

// Each row checks the error text together with what the send leaves behind: the kept message, the
// stanzas on the wire and the awaited responses.
TEST_F(SendTest, Failures) {
  const JID bob = Zdr("5", 0);
  Peer(Zdr("5", 1));
  Devices(bob, {Zdr("5", 1)});
  Devices(Zdr("1", 0), {kSelf});
  // "dvid:devices": user 77 fails, anyone else has no devices.
  service_.OnQuery([](const Node& q) {
    Node answer = testing::EmptyResult(q);
    if (Attr(q, "xmlns") != "dvid:devices") return std::vector<Node>{answer};
    std::vector<Node> users;
    for (const auto& u : q.GetChildByTag("users").GetChildren()) {
      const JID jid = u.AttrGetter().JID("jid");
      // Turns the whole answer into an error, whichever other users were in the same query.
      if (jid.User == "77") {
        answer.Attrs["type"] = std::string("error");
        answer.Content = std::vector<Node>{
            Node{"error", {{"code", std::string("500")}, {"text", std::string("internal-server-error")}}, {}}};
        return std::vector<Node>{answer};
      }
      users.push_back(Node{"user", {{"jid", jid}}, std::vector<Node>{Node{"devices", {}, std::vector<Node>{}}}});
    }
    answer.Content = std::vector<Node>{Node{"users", {}, users}};
    return std::vector<Node>{answer};
  });
  using Ack = testing::FakeService::MessageAck;
  // What the test does while the send waits, after the service has received the message.
  enum class While { kNothing, kAdvanceClock, kCancel };
  struct Row {
    std::string name;
    JID to;
    std::vector<SendExtraParams> extra;
    std::vector<Ack> acks;  // the answers to the message stanzas in turn; the last repeats
    While during;
    std::string err;       // empty: success
    // False for the rows refused on their arguments. An unknown server or a failed device lookup
    // is noticed only after the message has been kept, so those rows have true although nothing
    // was sent.
    bool inRing;
    size_t stanzas;        // message frames the service received
    std::function<void()> setup;
  };
  auto id = [](const std::string& s) { return std::vector<SendExtraParams>{Extra(s)}; };
  // Silent gives no answer and leaves the connection up, while drop cuts the connection, after
  // which the client sends the message again.
  Ack silent;
  silent.Silent = true;
  Ack drop;
  drop.Drop = true;
  // Sets a server ID besides the error code, to show that the result is filled in even when the
  // send reports an error.
  Ack rejected;
  rejected.ErrorCode = 479;
  rejected.ServerID = 12;
  const std::vector<Row> rows{
      {"two extra parameters", bob, {Extra("a"), Extra("b")}, {}, While::kNothing,
       "only one extra parameter may be provided to SendMessage", false, 0, {}},
      {"device part", Zdr("5", 1), id("r2"), {}, While::kNothing,
       "message recipient must be a user JID with no device part", false, 0, {}},
      {"peer send to a user", bob, {Extra("r3", {}, true)}, {}, While::kNothing,
       "peer messages to dv are not yet supported", false, 0, {}},
      {"LID server", testing::LID("5"), id("r4"), {}, While::kNothing,
       "can't send message to unknown server lid", true, 0, {}},
      {"newsletter server", JID{"9", 0, 0, 0, "newsletter"}, id("r5"), {}, While::kNothing,
       "can't send message to unknown server newsletter", true, 0, {}},
      {"device lookup fails", Zdr("77", 0), id("r6"), {}, While::kNothing,
       "failed to get device list: failed to send usync query: info query returned status 500: "
       "internal-server-error",
       true, 0, {}},
      {"no devices at all", Zdr("88", 0), id("r7"), {Ack{}}, While::kNothing, "", true, 1,
       [&] { Devices(Zdr("1", 0), {kSelf}); }},
      {"server error code", bob, id("r8"), {rejected}, While::kNothing, "server returned error 479", true, 1, {}},
      {"timeout", bob, {Extra("r9", 10s)}, {silent}, While::kAdvanceClock,
       "timed out waiting for message send response", true, 1, {}},
      {"cancelled", bob, id("r10"), {silent}, While::kCancel, "context canceled", true, 1, {}},
      {"dropped, then answered", bob, id("r11"), {drop, Ack{}}, While::kNothing, "", true, 2, {}},
      {"dropped, never answered", bob, {Extra("r12", 10s)}, {drop, silent},
       While::kAdvanceClock, "timed out waiting for message send response", true, 2, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.setup) row.setup();
    // Shared with the handler, which stays installed after this iteration ends and so must not
    // refer to a local of the loop.
    auto answered = std::make_shared<std::atomic<size_t>>(0);
    service_.OnMessage([acks = row.acks, answered](const Node&) {
      const size_t i = (*answered)++;
      // Takes the answers in turn and stays at the last. With drop and a plain ack, stanza 0 is
      // dropped and stanza 1 is answered, as any later one would be. An empty list gives the
      // default ack.
      return acks.empty() ? Ack{} : acks[std::min(i, acks.size() - 1)];
    });
    const size_t before = Messages().size();
    // Read before the send, so that one more handshake later on means a reconnect caused by this
    // row.
    const int handshakes = server_.Handshakes();
    // The "cancelled" row leaves its context cancelled, so each row needs a new one.
    ctx_ = platform::WithCancel(platform::Background());
    Start(row.to, Text("x"), nullptr, row.extra);
    if (row.stanzas > 0) {
      // Without this wait the clock or the cancel could act before the message was on the wire,
      // and the row would test a different failure.
      ASSERT_TRUE(testkit::WaitUntil([&] { return *answered >= row.stanzas; }, "the service got the message"));
    }
    if (row.during == While::kAdvanceClock) {
      // The row's own send is expected to stay unanswered, so its ID is exempt from the quiet
      // check that holds back the clock.
      const std::string waitingFor = row.extra.front().ID;
      const auto moved = testkit::AdvanceUntil(*clock_, [&] { return done_.load(); }, 1s, 120s,
                                               [&] { return QuietBut(waitingFor); });
      // The rows that advance the clock set a timeout of 10 seconds, so an earlier end would mean
      // that the limit was not kept.
      EXPECT_GE(moved, 10s);
      EXPECT_LT(moved, 75s) << "the wait ends at the send's own bound";
    } else if (row.during == While::kCancel) {
      ctx_.Cancel();
    }
    auto [result, err] = Finish();
    if (row.err.empty()) {
      EXPECT_FALSE(err) << err->Text();
    } else {
      ASSERT_TRUE(err);
      if (row.during == While::kCancel) {
        // The service may have the frame before the client's write has
        // finished, so the cancel can also end the write.
        EXPECT_THAT(err->Text(), ::testing::AnyOf(row.err, "failed to send message node: " + row.err));
      } else {
        EXPECT_EQ(err->Text(), row.err);
      }
    }
    // Counts the resend too: a dropped message makes two stanzas, and a send refused early makes
    // none.
    EXPECT_EQ(Messages().size() - before, row.stanzas);
    // The first row passes two extras and is looked up by the first ID, under which nothing may
    // have been kept.
    const std::string sentID = row.extra.empty() ? "" : row.extra.front().ID;
    EXPECT_EQ(!ClientTestPeer(*client_).getRecentMessage(row.to, sentID).IsEmpty(), row.inRing);
    for (const auto& waiting : ClientTestPeer(*client_).AwaitedResponses()) EXPECT_NE(waiting, sentID) << "a waiter was left behind";
    if (row.name == "server error code") {
      EXPECT_EQ(result.ServerID, 12);
      EXPECT_EQ(result.Timestamp, types::Time(1'700'000'500s));
      EXPECT_EQ(result.ID, "r8");
    }
    if (row.name == "no devices at all") {
      // With no device to encrypt for, the message still goes out, with an empty "participants"
      // node, and counts as sent.
      const Node last = Messages().back();
      EXPECT_TRUE(last.GetChildByTag("participants").GetChildren().empty());
    }
    // These are the rows with a dropped connection. Equal stanzas mean the same ID and the same
    // ciphertext, so the message was not encrypted a second time.
    if (row.stanzas == 2) {
      // The resend is the same frame, on the new connection.
      ASSERT_TRUE(server_.WaitForHandshakes(handshakes + 1));
      auto all = Messages();
      EXPECT_EQ(all[all.size() - 1], all[all.size() - 2]);
    }
  }
  // A client without its own address refuses before anything else.
  auto bare = Client::NewClient(std::make_shared<store::Device>());
  auto [result, err] = bare->SendDVMessage(platform::Background(), bob, Text("x"), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "the store doesn't contain a device JID");
}

// The service stays silent and the test writes the acks itself, which lets it look at the client
// while exactly one send is in progress.
TEST_F(SendTest, ConcurrentSendsRunOneAfterAnother) {
  const JID bob = Zdr("5", 0);
  Peer(Zdr("5", 1));
  Devices(bob, {Zdr("5", 1)});
  Devices(Zdr("1", 0), {kSelf});
  testing::FakeService::MessageAck silent;
  silent.Silent = true;
  service_.OnMessage([silent](const Node&) { return silent; });
  constexpr int kSends = 4;
  std::vector<std::thread> senders;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kSends; ++i) {
    senders.emplace_back([&, i] {
      // The IDs c0 to c3 mark these sends among all the responses the client may be waiting for.
      auto [r, err] = client_->SendDVMessage(ctx_, bob, Text("n" + std::to_string(i)), nullptr,
                                             {Extra("c" + std::to_string(i))});
      if (!err) ++succeeded;
    });
  }
  // Each message is answered only after it arrived; while it waits, no
  // other send has put a message on the wire or waits for an answer.
  for (size_t n = 1; n <= kSends; ++n) {
    // Waits for the nth message and then expects exactly n. One more would mean that another send
    // had not waited for the answer to the one before.
    ASSERT_TRUE(testkit::WaitUntil([&] { return Messages().size() >= n; }, "message " + std::to_string(n)));
    const auto sent = Messages();
    EXPECT_EQ(sent.size(), n);
    std::vector<std::string> waiting;
    for (const auto& w : ClientTestPeer(*client_).AwaitedResponses()) {
      if (w.starts_with("c")) waiting.push_back(w);
    }
    // The threads may get their turn in any order, so the expected ID is read from the last stanza
    // and not derived from n.
    EXPECT_THAT(waiting, ElementsAre(Attr(sent.back(), "id")));
    // This ack ends the send in progress and so lets the next one put its message on the wire.
    Send(Node{"ack", {{"class", std::string("message")}, {"id", Attr(sent.back(), "id")}, {"t", std::string("1700000700")}}, {}});
  }
  for (auto& t : senders) t.join();
  // Read after the joins, when all four sends have ended; the exact count shows that none was lost
  // or failed while it queued.
  EXPECT_EQ(succeeded.load(), kSends);
}

}  // namespace
}  // namespace kolvanic
