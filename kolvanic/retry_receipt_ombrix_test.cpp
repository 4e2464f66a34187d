// Retry receipts for messages of the format without a Zedadorad
// configuration: the message the hook finds is encrypted anew for the asking
// device (under its LID's session when it asks by phone number) and the
// asker reads exactly the message that was sent, with the parts its chat
// needs.
#include <gtest/gtest.h>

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
using types::JID;

const JID& kOwnPN = testing::kOmbrixOwnPN;
const JID& kOwnLID = testing::kOmbrixOwnLID;
const JID kRetryGroup{"123-456", 0, 0, 0, std::string(types::GroupServer)};

std::shared_ptr<const OXE2E::Message> Text(const std::string& text) {
  auto m = std::make_shared<OXE2E::Message>();
  m->set_conversation(text);
  return m;
}

class OmbrixRetryTest : public testing::KeyStoreServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(kOwnPN));
    device_->SetLID(kOwnLID);
    MakeClient();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
    client_->SetGetMessageForRetry([this](const JID&, const JID& chat, const std::string& id) {
      std::lock_guard lock(sentMu_);
      auto it = sent_.find({chat, id});
      return it == sent_.end() ? std::nullopt : std::optional<RecentMessage>(it->second);
    });
    ConnectAndLogIn();
    // Connected through the test service's settings, then without Zedadorad.
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
    ASSERT_TRUE(testkit::WaitUntil([&] { return service_.HasUpload(); }, "the client uploaded its pre-keys"));
  }

  // The peer writes first; the client keeps the session under `as`, the
  // address the peer's message came from.
  void Exchange(SignalPeer& peer, const JID& as) {
    auto bundle = service_.Bundle(kOwnPN);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
    ASSERT_TRUE(peer.StartSession(kOwnPN, bundle->get()).has_value());
    auto hello = peer.EncryptDM(kOwnPN, "hello");
    ASSERT_TRUE(hello.has_value());
    auto read = SignalPeer::Over(device_)->DecryptDM(as, *hello);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
  }
  // What the hook finds for (chat, id), sent to `devices`.
  void Remember(const JID& chat, const std::string& id, std::shared_ptr<const OXE2E::Message> m,
                std::vector<JID> devices) {
    std::lock_guard lock(sentMu_);
    sent_[{chat, id}] =
        RecentMessage{nullptr, std::make_shared<const std::vector<JID>>(std::move(devices)), std::move(m)};
  }

  static Node Retry(const JID& asker, const std::string& id, std::optional<JID> group,
                    std::optional<JID> recipient) {
    Node n{"receipt", {{"id", id}, {"t", std::string("1700000200")}, {"type", std::string("retry")}}, {}};
    if (group) {
      n.Attrs["from"] = *group;
      n.Attrs["participant"] = asker;
    } else {
      n.Attrs["from"] = asker;
    }
    if (recipient) n.Attrs["recipient"] = *recipient;
    n.Content = std::vector<Node>{
        Node{"retry", {{"id", id}, {"t", std::string("1700000100")}, {"count", std::string("1")}, {"v", std::string("1")}},
             {}},
        Node{"registration", {}, binary::Bytes{std::string("\0\0\0\7", 4)}}};
    return n;
  }

  static std::string AttrsOf(const Node& n) {
    std::string out;
    for (const auto& [k, v] : n.Attrs) out += (out.empty() ? "" : " ") + k + "=" + binary::ValueText(v);
    return out;
  }

  std::mutex sentMu_;
  std::map<std::pair<JID, std::string>, RecentMessage> sent_;  // guarded by sentMu_
};

TEST_F(OmbrixRetryTest, TheAskerReadsTheMessageAgain) {
  auto image = std::make_shared<OXE2E::Message>();
  image->mutable_imagemessage()->set_caption("look");
  struct Row {
    std::string name;
    JID asker;         // as the receipt names it
    JID peerAddress;   // the device's own address
    bool exchange;     // the client holds a session with the asker
    std::optional<JID> group;
    std::optional<JID> recipient;  // of an own message asked for by an own device
    std::shared_ptr<const OXE2E::Message> message;
    std::string attrs;  // of the resent node, "%id" standing for its ID
    std::vector<std::string> children;
    std::string encType;
    std::string mediaType;
  };
  const std::vector<Row> rows = {
      {"a phone-number asker with a known LID: its LID's session", PN("2000", 1), LID("800", 1), true, std::nullopt,
       std::nullopt, Text("one"), "device_fanout=false id=%id t=1700000100 to=2000:1@s.ombrix.net type=text",
       {"enc"}, "msg", ""},
      {"a LID asker without session: a fetched bundle and the device identity", LID("810", 3), LID("810", 3), false,
       std::nullopt, std::nullopt, Text("two"), "device_fanout=false id=%id t=1700000100 to=810:3@lid type=text",
       {"enc", "device-identity"}, "pkmsg", ""},
      {"media", LID("820", 1), LID("820", 1), true, std::nullopt, std::nullopt, image,
       "device_fanout=false id=%id t=1700000100 to=820:1@lid type=media", {"enc"}, "msg", "image"},
      {"a group: the own sender key goes with it", LID("830", 1), LID("830", 1), true, kRetryGroup, std::nullopt,
       Text("group"), "id=%id participant=830:1@lid t=1700000100 to=123-456@g.ombrix.net type=text", {"enc"}, "msg",
       ""},
      {"an own message for another own device: its chat goes with it", LID("900", 7), LID("900", 7), true,
       std::nullopt, LID("840"), Text("mine"),
       "device_fanout=false id=%id recipient=840@lid t=1700000100 to=900:7@lid type=text", {"enc"}, "msg", ""},
  };
  ASSERT_TRUE(device_->LIDs()->PutLIDMapping(platform::Background(), LID("800"), PN("2000")).has_value());
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "R" + std::to_string(n++);
    SignalPeer& peer = Peer(row.peerAddress);
    if (row.exchange) {
      ASSERT_NO_FATAL_FAILURE(Exchange(peer, row.asker));
    }
    const JID chat = row.group ? *row.group : row.recipient ? *row.recipient : row.asker.ToNonAD();
    Remember(chat, id, row.message, {row.asker});

    auto sent = Deliver(Retry(row.asker, id, row.group, row.recipient));
    ASSERT_EQ(sent.size(), 1u);
    const Node& msg = sent[0];
    std::string wantAttrs = row.attrs;
    wantAttrs.replace(wantAttrs.find("%id"), 3, id);
    EXPECT_EQ(AttrsOf(msg), wantAttrs);
    std::vector<std::string> children;
    for (const auto& c : msg.GetChildren()) children.push_back(c.Tag);
    EXPECT_EQ(children, row.children);
    const Node enc = msg.GetChildByTag("enc");
    EXPECT_EQ(Attr(enc, "v"), "2");
    EXPECT_EQ(Attr(enc, "count"), "1");
    EXPECT_EQ(Attr(enc, "type"), row.encType);
    EXPECT_EQ(Attr(enc, "mediatype"), row.mediaType);
    // The session with the asking device lives under its own address (a
    // phone number's moved to its LID).
    for (const JID& address : {row.asker, row.peerAddress}) {
      auto has = device_->Sessions()->HasSession(platform::Background(), address.SignalAddress().String());
      ASSERT_TRUE(has.has_value());
      EXPECT_EQ(*has, address == row.peerAddress) << address.String();
    }

    auto plain = peer.DecryptDM(kOwnPN, enc);
    ASSERT_TRUE(plain.has_value()) << plain.error().Text();
    OXE2E::Message got;
    ASSERT_TRUE(got.ParseFromString(*plain));
    if (row.group) {
      EXPECT_EQ(got.senderkeydistributionmessage().groupid(), kRetryGroup.String());
      EXPECT_TRUE(testing::ProcessDistribution(*peer.Device(), kRetryGroup, kOwnLID,
                                               got.senderkeydistributionmessage().axolotlsenderkeydistributionmessage())
                      .has_value());
      // It is the sender key of the own LID, under which group messages go out.
      const auto ctx = platform::Background();
      auto byLID = device_->SenderKeys()->GetSenderKey(ctx, kRetryGroup.String(), kOwnLID.SignalAddress().String());
      auto byPN = device_->SenderKeys()->GetSenderKey(ctx, kRetryGroup.String(), kOwnPN.SignalAddress().String());
      ASSERT_TRUE(byLID.has_value() && byPN.has_value());
      EXPECT_TRUE(byLID->has_value());
      EXPECT_FALSE(byPN->has_value());
      got.clear_senderkeydistributionmessage();
    } else if (row.recipient) {
      EXPECT_EQ(got.devicesentmessage().destinationjid(), row.recipient->String());
      OXE2E::Message inner = got.devicesentmessage().message();
      got = std::move(inner);
    }
    EXPECT_EQ(got.SerializeAsString(), row.message->SerializeAsString());
  }
}

}  // namespace
}  // namespace kolvanic
