// The "message" node of Ombrix-format sends, built for real devices: its
// attributes and children by the message's kind, the per-device attributes,
// the devices looked up, and what each addressed peer reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/testing/ombrix_send_fixture.h"

// A named namespace: test sources are compiled in batches that share anonymous ones.
namespace kolvanic::ombrix_nodes_test {

using ::testing::ElementsAre;
using binary::Node;
using testing::Attr;
using testing::AttrText;
using testing::ChildTags;
using testing::LID;
using testing::PN;
using types::JID;

const JID kGroup{"123-456", 0, 0, 0, std::string(types::GroupServer)};
const JID kBob = LID("700");
const JID kBobDevice = LID("700", 1);
// A hosted device of the same user 700, told apart by its server. It gets no peer in SetUp and is
// expected in the returned device list of one-to-one sends, but not among the addressed devices.
const JID kBobHosted{"700", 0, 99, 0, std::string(types::HostedLIDServer)};
const JID kOwnUser = LID("900");
const JID kOwnOther = LID("900", 4);

OXE2E::Message With(const std::function<void(OXE2E::Message&)>& fill) {
  OXE2E::Message m;
  fill(m);
  return m;
}

// Builds nodes through the client's own method without sending them, so the tests can vary the
// texts and extras directly. Bob stands for the recipient, the own account for the sender's
// devices.
class MessageNodeTest : public testing::OmbrixSendTest {
 protected:
  void SetUp() override {
    OmbrixSendTest::SetUp();
    if (HasFatalFailure()) return;
    Peer(kBobDevice);
    Peer(kOwnOther);
    Devices(kBob, {kBobDevice, kBobHosted});
    Devices(kOwnUser, {testing::kOmbrixOwnLID, kOwnOther});
  }

  using Prepared = platform::Result<std::pair<Node, std::vector<JID>>>;
  // The participants, ID and plaintext are the same for each call, also for the group, whose
  // members are thus Bob and the own account. copy may be null, which means no device-sent copy;
  // the timings are dropped.
  Prepared Prepare(const JID& to, const OXE2E::Message& message, const std::string* copy,
                   const nodeExtras& extras = {}) {
    SendTimings timings;
    return ClientTestPeer(*client_).prepareMessageNode(platform::Background(), to, "m-1", message, {kBob, kOwnUser}, "for everyone",
                                       copy, timings, extras);
  }
  const std::string copy_ = "for my devices";
};

// Each row states the full attribute text and child list, so an unexpected attribute or child
// fails the row just as a missing one does.
TEST_F(MessageNodeTest, AttributesAndChildrenFollowTheMessage) {
  // extras keeps just a pointer to this vector, and the row built from it copies that pointer, so
  // the vector has to outlive the rows.
  const std::vector<Node> extraChildren{Node{"x", {}, {}}, Node{"y", {}, {}}};
  nodeExtras extras;
  extras.botNode = Node{"bot", {}, {}};
  extras.metaNode = Node{"meta", {{"thread_msg_id", std::string("t-1")}}, {}};
  extras.extraChildren = &extraChildren;
  extras.addressingMode = "lid";
  extras.recipientPN = PN("2000");

  struct Row {
    std::string name;
    JID to;
    OXE2E::Message message;
    bool withCopy;
    nodeExtras extras;
    std::string attrs;                  // of "message" but id, to
    std::vector<std::string> children;  // tags
    std::string enc;                    // of each "enc" but v, type
    std::string meta;                   // of the poll "meta"
    std::string biz;                    // "tag attrs" of the child of "biz"
  };
  const OXE2E::Message text = With([](OXE2E::Message& m) { m.set_conversation("hi"); });
  const OXE2E::Message image = With([](OXE2E::Message& m) { m.mutable_imagemessage(); });
  const OXE2E::Message list =
      With([](OXE2E::Message& m) { m.mutable_listmessage()->set_listtype(OXE2E::ListMessage::SINGLE_SELECT); });
  // The list rows show how one message kind reaches several places: type=media on the message,
  // mediatype=list for the devices, and a "biz" child at the end. The last row repeats that
  // message with all the extras set, to pin the order of the children.
  const std::vector<Row> rows{
      {"text, one-to-one", kBob, text, true, {}, "type=text", {"participants", "device-identity"}, "", "", ""},
      {"image, one-to-one", kBob, image, true, {}, "type=media", {"participants", "device-identity"},
       "mediatype=image", "", ""},
      // No device-sent copy in groups, so no media type per device.
      {"image, group", kGroup, image, false, {}, "type=media", {"participants", "device-identity"}, "", "", ""},
      {"reaction removal", kGroup, With([](OXE2E::Message& m) { m.mutable_reactionmessage()->set_text(""); }), false,
       {}, "edit=7 type=reaction", {"participants", "device-identity"}, "decrypt-fail=hide", "", ""},
      {"revoke of another's message", kBob,
       With([](OXE2E::Message& m) { m.mutable_protocolmessage()->mutable_key()->set_fromme(false); }), true, {},
       "edit=8 type=text", {"participants", "device-identity"}, "decrypt-fail=hide", "", ""},
      {"poll vote", kBob, With([](OXE2E::Message& m) { m.mutable_pollupdatemessage(); }), true, {}, "type=poll",
       {"participants", "device-identity", "meta"}, "decrypt-fail=hide", "polltype=vote", ""},
      {"poll creation", kGroup, With([](OXE2E::Message& m) { m.mutable_pollcreationmessage(); }), false, {},
       "type=poll", {"participants", "device-identity", "meta"}, "", "polltype=creation", ""},
      {"list", kBob, list, true, {}, "type=media", {"participants", "device-identity", "biz"}, "mediatype=list", "",
       "list type=single_select v=2"},
      {"extras, before the buttons", kBob, list, true, extras,
       "addressing_mode=lid peer_recipient_pn=2000@s.ombrix.net type=media",
       {"participants", "device-identity", "bot", "meta", "x", "y", "biz"}, "mediatype=list", "",
       "list type=single_select v=2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto prepared = Prepare(row.to, row.message, row.withCopy ? &copy_ : nullptr, row.extras);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
    Node node = prepared->first;
    EXPECT_EQ(Attr(node, "id"), "m-1");
    EXPECT_EQ(Attr(node, "to"), row.to.String());
    node.Attrs.erase("id");
    node.Attrs.erase("to");
    EXPECT_EQ(AttrText(node), row.attrs);
    EXPECT_EQ(ChildTags(node), row.children);

    // Hosted devices are looked up but left out for groups.
    const bool group = row.to == kGroup;
    // The returned list still has the sending device, 900:2, though nothing is encrypted for it;
    // the addressed devices checked next are 700:1 and 900:4 in either case.
    EXPECT_EQ(testing::Texts(prepared->second),
              group ? "700:1@lid 900:2@lid 900:4@lid" : "700:1@lid 700:99@hosted.lid 900:2@lid 900:4@lid");
    const Node& participants = node.GetChildByTag("participants");
    EXPECT_THAT(Addressed(participants), ElementsAre(kBobDevice.String(), kOwnOther.String()));
    for (const auto& to : participants.GetChildren()) {
      // This is a copy of the child, so that "v" and "type" can be erased. The type depends on the
      // session with that device, not on the message kind, and stays out of the comparison.
      Node enc = to.GetChildByTag("enc");
      EXPECT_EQ(Attr(enc, "v"), "2");
      enc.Attrs.erase("v");
      enc.Attrs.erase("type");
      EXPECT_EQ(AttrText(enc), row.enc) << Attr(to, "jid");
    }
    // The peer reads the message; the own other device the copy when there is one.
    for (const auto& [device, want] : {std::pair{kBobDevice, std::string("for everyone")},
                                       std::pair{kOwnOther, row.withCopy ? copy_ : std::string("for everyone")}}) {
      for (const auto& to : participants.GetChildren()) {
        if (Attr(to, "jid") != device.String()) continue;
        // A ciphertext opens with the session of the device it was made for, hence the match on
        // "jid" first. The sender is given as the own phone-number address, although the devices
        // are addressed by LID.
        auto read = peers_.at(device)->DecryptDM(testing::kOmbrixOwnPN, to.GetChildByTag("enc"));
        ASSERT_TRUE(read.has_value()) << device.String() << ": " << read.error().Text();
        EXPECT_EQ(*read, want) << device.String();
      }
    }
    auto [meta, hasMeta] = node.GetOptionalChildByTag("meta");
    // An empty expectation means not checked, not absent: the row with extras has a "meta" child
    // from the caller.
    if (!row.meta.empty()) {
      ASSERT_TRUE(hasMeta);
      EXPECT_EQ(AttrText(meta), row.meta);
    }
    if (!row.biz.empty()) {
      // The buttons come last, after the caller's extras, so back() must be "biz".
      const Node biz = node.GetChildren().back();
      ASSERT_EQ(biz.Tag, "biz");
      ASSERT_EQ(biz.GetChildren().size(), 1u);
      EXPECT_EQ(biz.GetChildren()[0].Tag + " " + AttrText(biz.GetChildren()[0]), row.biz);
    }
  }
}

// A pre-key message opens a session with a device that has not answered yet, and the account's
// identity goes with it. The identity is left out once a device has answered, or when Zedadorad is
// configured.
TEST_F(MessageNodeTest, DeviceIdentityOnlyForPreKeyMessagesWithoutZedadorad) {
  // A session the peer answered on gives plain messages.
  const JID carol = LID("600");
  auto& answered = Peer(LID("600", 1));
  Devices(carol, {LID("600", 1)});
  // The peer needs the client's uploaded pre-keys to start a session, and the upload may still be
  // under way, so the test waits for it.
  ASSERT_TRUE(testkit::WaitUntil([&] { return service_.HasUpload(); }, "the client uploaded its pre-keys"));
  auto bundle = service_.Bundle(testing::kOmbrixOwnPN);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
  // The peer opens the session and the client's store decrypts its "hello". From then on the
  // client holds a session the peer has set up, so its own messages to 600:1 need no pre-key part.
  ASSERT_TRUE(answered.StartSession(testing::kOmbrixOwnPN, bundle->get()).has_value());
  auto hello = answered.EncryptDM(testing::kOmbrixOwnPN, "hello");
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(testing::SignalPeer::Over(device_)->DecryptDM(answered.JID(), *hello).has_value());

  struct Row {
    std::string name;
    bool zedadorad;
    std::vector<JID> users;
    bool identity;
  };
  const Row rows[] = {
      {"pre-key message", false, {kBob}, true},
      {"pre-key message with Zedadorad", true, {kBob}, false},
      {"answered session", false, {carol}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientTestPeer(*client_).changeOptions([&](auto& o) {
      o.ZedadoradConfig = row.zedadorad ? std::optional(kolvanic::ZedadoradConfig{"agent", "https://o.test", "wss://o.test"})
                                        : std::nullopt;
    });
    SendTimings timings;
    const OXE2E::Message text = With([](OXE2E::Message& m) { m.set_conversation("hi"); });
    // There is one user per row, no own account and no copy, so exactly one device is addressed:
    // for Bob the hosted device is again not among them.
    auto prepared = ClientTestPeer(*client_).prepareMessageNode(platform::Background(), row.users.front(), "m-2", text, row.users,
                                                "plain", nullptr, timings, {});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
    const auto& node = prepared->first;
    ASSERT_EQ(node.GetChildByTag("participants").GetChildren().size(), 1u);
    auto [identity, found] = node.GetOptionalChildByTag("device-identity");
    EXPECT_EQ(found, row.identity);
    if (found) {
      EXPECT_EQ(testing::BytesOf(identity), device_->Account->SerializeAsString());
    }
  }
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
}

// User 555 has no device list set up, so the lookup goes to the service, whose 500 answer comes
// back. The expected text shows the layers in order: this method's prefix, the query's, then the
// server's code and text.
TEST_F(MessageNodeTest, AFailedDeviceLookupIsWrapped) {
  service_.OnQuery([](const Node& q) {
    Node answer = testing::EmptyResult(q);
    answer.Attrs["type"] = std::string("error");
    answer.Content = std::vector<Node>{
        Node{"error", {{"code", std::string("500")}, {"text", std::string("internal-server-error")}}, {}}};
    return std::vector<Node>{answer};
  });
  SendTimings timings;
  auto prepared = ClientTestPeer(*client_).prepareMessageNode(platform::Background(), LID("555"), "m-3", OXE2E::Message{},
                                              {LID("555")}, "x", nullptr, timings, {});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().Text(),
            "failed to get device list: failed to send usync query: info query returned status 500: "
            "internal-server-error");
}

}  // namespace kolvanic::ombrix_nodes_test
