// Ombrix-format sends end to end against the test service: the recipient
// resolved (LIDs, groups, channels, bots), the node each kind of recipient
// gets with its tokens, what every addressed device reads, the send's result,
// and what the acknowledgement's participant hash drops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kolvanic/errors.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/testing/ombrix_send_fixture.h"
#include "kolvanic/util/hkdfutil/hkdfutil.h"
#include "platform/crypto/crypto.h"

// A named namespace: test sources are compiled in batches that share anonymous ones.
namespace kolvanic::ombrix_message_test {

using ::testing::ElementsAre;
using binary::Node;
using testing::Attr;
using testing::AttrText;
using testing::BytesOf;
using testing::ChildTags;
using testing::kOmbrixOwnLID;
using testing::kOmbrixOwnPN;
using testing::LID;
using testing::PN;
using types::JID;
using namespace std::chrono_literals;

const JID kGroup{"123-456", 0, 0, 0, std::string(types::GroupServer)};
const JID kChannel{"99", 0, 0, 0, std::string(types::NewsletterServer)};
const JID kBot{"867", 0, 0, 0, std::string(types::BotServer)};
// Bob has two addresses: SetUp maps the LID 700 to the phone number 2000. Carol has no such
// mapping, so the nodes sent to her carry no peer_recipient_pn.
const JID kBobPN = PN("2000");
const JID kBob = LID("700");
const JID kCarol = LID("600");
const JID kOwnUser = LID("900");
const JID kOwnOther = LID("900", 4);

OXE2E::Message Text(const std::string& text) {
  OXE2E::Message m;
  m.set_conversation(text);
  return m;
}
SendExtraParams Extra(std::string id) {
  SendExtraParams p;
  p.ID = std::move(id);
  return p;
}

class SendMessageTest : public testing::OmbrixSendTest {
 protected:
  void SetUp() override {
    OmbrixSendTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this check is what stops
    // the code below from using a half-built client or device.
    if (HasFatalFailure()) return;
    for (const JID& d : {LID("700", 1), LID("600", 1), kOwnOther, kBot}) Peer(d);
    Devices(kBob, {LID("700", 1)});
    Devices(kCarol, {LID("600", 1)});
    Devices(kOwnUser, {kOmbrixOwnLID, kOwnOther});
    ASSERT_TRUE(device_->LIDs()->PutLIDMapping(platform::Background(), kBob, kBobPN).has_value());
    // Privacy-token issues and user lookups: answered, and counted.
    service_.OnQuery([this](const Node& q) {
      Node answer = testing::EmptyResult(q);
      if (Attr(q, "xmlns") == "privacy") ++issued_;
      if (Attr(q, "xmlns") == "usync") {
        answer.Attrs["type"] = std::string("error");
        answer.Content = std::vector<Node>{
            Node{"error", {{"code", std::string("500")}, {"text", std::string("internal-server-error")}}, {}}};
      }
      return std::vector<Node>{answer};
    });
  }
  void TearDown() override {
    ctx_.Cancel();  // a send a failing test left waiting ends
    // The thread uses client_, so it must end before the base class cleans up; destroying a
    // std::thread that is still joinable would also terminate the program.
    if (task_.joinable()) task_.join();
    OmbrixSendTest::TearDown();
  }

  using Outcome = std::pair<SendResult, std::optional<platform::Error>>;
  // Runs the send on a task of its own and waits for it; one that does not
  // end is cancelled, so the test fails instead of hanging.
  Outcome Send(const JID& to, OXE2E::Message& message, std::vector<SendExtraParams> extra = {}) {
    // The thread writes outcome and then sets done. Nothing reads outcome until join returns, and
    // a timed-out send is still joined before these locals, captured by reference, go away.
    std::atomic<bool> done{false};
    Outcome outcome;
    task_ = std::thread([&] {
      outcome = client_->SendMessage(ctx_, to, message, extra);
      done = true;
    });
    EXPECT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the send ended"));
    if (!done) ctx_.Cancel();
    task_.join();
    return outcome;
  }

  // The message `device` reads from the group node: the distribution
  // pairwise, then the sender-key ciphertext.
  OXE2E::Message OpenGroup(const Node& node, const JID& device) {
    // The pairwise part names the group and carries the sender key; the text itself is in the
    // node's own "enc" child. The distribution has to be processed first, since without the sender
    // key the peer cannot decrypt that child.
    const OXE2E::Message pairwise = Open(node.GetChildByTag("participants"), device);
    EXPECT_EQ(pairwise.senderkeydistributionmessage().groupid(), kGroup.String());
    auto& peer = *peers_.at(device);
    EXPECT_TRUE(testing::ProcessDistribution(*peer.Device(), kGroup, kOmbrixOwnLID,
                                             pairwise.senderkeydistributionmessage().axolotlsenderkeydistributionmessage())
                    .has_value());
    OXE2E::Message m;
    // This walks the direct children, so the pairwise "enc" nodes nested under "participants" are
    // passed over. After a failed decryption value_or gives an empty string, which parses to an
    // empty message, so the caller's comparison fails as well.
    for (const auto& child : node.GetChildren()) {
      if (child.Tag != "enc") continue;
      auto plain = peer.DecryptGroup(kGroup, kOmbrixOwnLID, child);
      EXPECT_TRUE(plain.has_value()) << device.String() << ": " << plain.error().Text();
      EXPECT_TRUE(m.ParseFromString(plain.value_or("")));
    }
    return m;
  }

  platform::Context ctx_ = platform::WithCancel(platform::Background());
  std::thread task_;
  std::atomic<int> issued_{0};
};

// Sends one message per row and compares the result, the node's attributes and children, and what
// the addressed devices decrypt. The rows share one client and run in order, so what a setup
// stores stays for the rows after it: the salt from the CS-token row gives Bob's rows their
// "cstoken", and Carol's privacy token is still there for the inline-bot row.
TEST_F(SendMessageTest, EachRecipientKindGetsItsNode) {
  const auto now = clock_->Now();
  auto putSalt = [&] { ASSERT_TRUE(device_->NCTSalt()->PutNCTSalt(platform::Background(), "salty").has_value()); };
  // The token is stamped with the test clock. Its row expects "tctoken" and no "cstoken" although
  // the salt is already stored by then, so the privacy token takes precedence.
  auto putToken = [&] {
    ASSERT_TRUE(device_->PrivacyTokens()
                    ->PutPrivacyTokens(platform::Background(), {store::PrivacyToken{kCarol, "tc-carol", now, {}}})
                    .has_value());
  };
  // An edit nests the new text inside a protocol message whose key names the message to change.
  // The channel row expects this unwrapped: just "fixed" in the plaintext, and srv-5, not
  // caller-5, as the ID.
  auto editOf = [](const std::string& id) {
    OXE2E::Message m;
    auto* p = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
    p->set_type(OXE2E::ProtocolMessage::MESSAGE_EDIT);
    p->mutable_key()->set_id(id);
    p->mutable_editedmessage()->set_conversation("fixed");
    return m;
  };
  // No type is set, so the field's default applies, and the channel row expects it to go out as
  // edit=8 under the revoked message's ID, srv-6.
  auto revokeOf = [](const std::string& id) {
    OXE2E::Message m;
    m.mutable_protocolmessage()->mutable_key()->set_id(id);
    return m;
  };
  SendExtraParams inlineBot = Extra("m-bot");
  inlineBot.BotJID = kBot;

  struct Row {
    std::string name;
    JID to;
    OXE2E::Message message;
    SendExtraParams extra;
    std::function<void()> setup;
    std::string attrs;  // of the "message" node but id, phash
    std::vector<std::string> children;
    std::string id;  // of the result and the node
    JID sender, recipient;
    // The devices addressed in "participants", each reading the message
    // (or, for the own other device, its device-sent copy).
    std::vector<JID> readers;
    std::function<void(const Node&)> check;
    bool issuesToken = false;  // the own privacy token goes to the contact afterwards
  };
  const std::string dmID = "m-dm";
  const std::vector<Row> rows{
      {"group", kGroup, Text("hello group"), Extra("m-group"),
       [&] {
         Group(kGroup, {kBob, kOwnUser}, "lid");
         // Reporting tokens are on for this row alone; the row's check turns them off again, so
         // the later rows have no "reporting" child.
         ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SendReportingTokens = true; });
       },
       "addressing_mode=lid to=123-456@g.ombrix.net type=text", {"participants", "device-identity", "enc", "reporting"},
       "m-group", kOmbrixOwnLID, kGroup, {LID("700", 1), kOwnOther},
       [&](const Node& node) {
         ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SendReportingTokens = false; });
         // The hash covers the sending device as well, though it is not among the readers: three
         // devices go into the hash and two of them are addressed.
         EXPECT_EQ(Attr(node, "phash"), participantListHashV2({LID("700", 1), kOmbrixOwnLID, kOwnOther}));
         EXPECT_EQ(AttrText(node.GetChildren()[2]), "type=skmsg v=2");
         for (const JID& d : {LID("700", 1), kOwnOther}) {
           const auto read = OpenGroup(node, d);
           EXPECT_EQ(read.conversation(), "hello group") << d.String();
           EXPECT_EQ(read.messagecontextinfo().messagesecret().size(), 32u) << "the reporting token needs a secret";
         }
       },
       false},
      {"one-to-one without tokens", kCarol, Text("hi carol"), Extra(dmID), {}, "to=600@lid type=text",
       {"participants", "device-identity"}, dmID, kOmbrixOwnLID, kCarol, {LID("600", 1), kOwnOther}, {}, true},
      {"one-to-one with a CS token", kCarol, Text("hi carol"), Extra(dmID + "-cs"), putSalt, "to=600@lid type=text",
       {"participants", "device-identity", "cstoken"}, dmID + "-cs", kOmbrixOwnLID, kCarol,
       {LID("600", 1), kOwnOther},
       [](const Node& node) {
         EXPECT_EQ(BytesOf(node.GetChildByTag("cstoken")), platform::crypto::HmacSha256("salty", "600@lid"));
       },
       false},
      {"one-to-one with a privacy token", kCarol, Text("hi carol"), Extra(dmID + "-tc"), putToken,
       "to=600@lid type=text", {"participants", "device-identity", "tctoken"}, dmID + "-tc", kOmbrixOwnLID, kCarol,
       {LID("600", 1), kOwnOther},
       [](const Node& node) { EXPECT_EQ(BytesOf(node.GetChildByTag("tctoken")), "tc-carol"); }, false},
      {"LID recipient", kBob, Text("hi bob"), Extra("m-lid"), {},
       "peer_recipient_pn=2000@s.ombrix.net to=700@lid type=text", {"participants", "device-identity", "cstoken"},
       "m-lid", kOmbrixOwnLID, kBob, {LID("700", 1), kOwnOther}, {}, true},
      {"phone-number recipient sent to its LID", kBobPN, Text("hi bob"), Extra("m-pn"), {},
       "peer_recipient_pn=2000@s.ombrix.net to=700@lid type=text", {"participants", "device-identity", "cstoken"},
       "m-pn", kOmbrixOwnLID, kBob, {LID("700", 1), kOwnOther}, {}, false},
      {"channel edit", kChannel, editOf("srv-5"), Extra("caller-5"), {}, "edit=3 to=99@newsletter type=text",
       {"plaintext"}, "srv-5", kOmbrixOwnPN, kChannel, {},
       [](const Node& node) {
         OXE2E::Message plain;
         ASSERT_TRUE(plain.ParseFromString(BytesOf(node.GetChildByTag("plaintext"))));
         EXPECT_EQ(plain.conversation(), "fixed");
       },
       false},
      {"channel revoke", kChannel, revokeOf("srv-6"), Extra("caller-6"), {}, "edit=8 to=99@newsletter type=text",
       {"plaintext"}, "srv-6", kOmbrixOwnPN, kChannel, {},
       [](const Node& node) {
         // The child is still sent for a revoke, but bare: no attributes and no content, which
         // monostate stands for, as opposed to an empty byte string.
         const Node& plain = node.GetChildByTag("plaintext");
         EXPECT_TRUE(plain.Attrs.empty());
         EXPECT_TRUE(std::holds_alternative<std::monostate>(plain.Content));
       },
       false},
      {"inline bot", kCarol, Text("ask the bot"), inlineBot, {}, "to=600@lid type=text",
       {"participants", "device-identity", "bot", "tctoken"}, "m-bot", kOmbrixOwnLID, kCarol,
       {LID("600", 1), kOwnOther}, {}, false},
  };
  // Each row is copied because SendMessage takes the message by reference and may add to it. The
  // later comparison with row.message therefore uses the message as the send left it.
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    if (row.setup) row.setup();
    const size_t before = Messages().size();
    const int issuedBefore = issued_.load();
    auto [result, err] = Send(row.to, row.message, {row.extra});
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(result.ID, row.id);
    EXPECT_EQ(result.Sender, row.sender);
    EXPECT_EQ(result.Recipient, row.recipient);
    EXPECT_EQ(result.Timestamp, types::Time(1'700'000'500s));

    const auto sent = Messages();
    ASSERT_EQ(sent.size(), before + 1);
    Node node = sent.back();
    EXPECT_EQ(Attr(node, "id"), row.id);
    EXPECT_EQ(ChildTags(node), row.children);
    if (row.check) row.check(node);
    EXPECT_EQ(node.Attrs.contains("phash"), row.to == kGroup);
    node.Attrs.erase("id");
    node.Attrs.erase("phash");
    EXPECT_EQ(AttrText(node), row.attrs);

    // Channel rows list no readers: their node has no "participants", and the check for a kept
    // message is skipped as well.
    if (!row.readers.empty()) {
      const Node& participants = node.GetChildByTag("participants");
      std::vector<std::string> want;
      for (const JID& d : row.readers) want.push_back(d.String());
      EXPECT_EQ(Addressed(participants), want);
      // For a group the pairwise messages carry the sender-key distribution, not the text, so the
      // group row reads through OpenGroup in its own check.
      if (row.to != kGroup) {
        for (const JID& d : row.readers) {
          const OXE2E::Message read = Open(participants, d);
          // The own other device gets the message wrapped together with its destination, so the
          // comparison uses the inner one. Both branches are lvalues of the same type, so got
          // refers into read and is not a copy.
          const OXE2E::Message& got = d == kOwnOther ? read.devicesentmessage().message() : read;
          if (d == kOwnOther) {
            EXPECT_EQ(read.devicesentmessage().destinationjid(), row.recipient.String());
          }
          if (row.extra.BotJID.IsEmpty()) {
            EXPECT_EQ(got.SerializeAsString(), row.message.SerializeAsString()) << d.String();
          } else {
            EXPECT_TRUE(got.has_botinvokemessage()) << d.String();
          }
        }
      }
      // The message is kept for retries with the devices it went to.
      auto kept = ClientTestPeer(*client_).getRecentMessage(row.recipient, row.id);
      ASSERT_TRUE(kept.ox);
      ASSERT_TRUE(kept.Devices);
    }
    // A false flag leaves the issue unchecked; it does not assert that none happened. The wait is
    // needed because the token can go out after the send has returned.
    if (row.issuesToken) {
      EXPECT_TRUE(testkit::WaitUntil([&] { return issued_.load() > issuedBefore; }, "the privacy token was issued"));
    }
  }
}

// Follows one secret through an inline-bot send: the send puts it into the caller's message, the
// recipient reads it unchanged, the store keeps it, and the bot receives a value derived from it.
TEST_F(SendMessageTest, InlineBotGetsTheTextAndItsOwnSecret) {
  OXE2E::Message message = Text("plain text only");
  SendExtraParams extra = Extra("m-bot");
  extra.BotJID = kBot;
  auto [result, err] = Send(kCarol, message, {extra});
  ASSERT_FALSE(err) << err->Text();
  // The caller's message now carries the secret and the default persona.
  const std::string secret = message.messagecontextinfo().messagesecret();
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(message.messagecontextinfo().botmetadata().personaid(), DefaultBotPersona);
  EXPECT_EQ(message.conversation(), "plain text only");

  const Node node = Messages().back();
  const Node& bot = node.GetChildByTag("bot");
  EXPECT_THAT(Addressed(bot), ElementsAre(kBot.String()));
  const OXE2E::Message forBot = Open(bot, kBot);
  // Only an extended text goes on; this message has none.
  EXPECT_FALSE(forBot.botinvokemessage().message().has_extendedtextmessage());
  // The caller's text is in the plain conversation field, which is not passed on, so the
  // invocation reaches the bot with its context but without text.
  EXPECT_FALSE(forBot.botinvokemessage().message().has_conversation());
  EXPECT_EQ(forBot.botinvokemessage().message().messagecontextinfo().botmetadata().personaid(), DefaultBotPersona);
  // The bot's secret is HKDF-SHA256 over the message secret, with no salt and "Bot Message" as the
  // info string, 32 bytes long. The message secret itself must be absent from the bot's copy.
  EXPECT_EQ(forBot.messagecontextinfo().botmessagesecret(),
            util::hkdfutil::SHA256(secret, std::nullopt, "Bot Message", 32));
  EXPECT_FALSE(forBot.messagecontextinfo().has_messagesecret());

  // The recipient gets the invocation with the caller's context.
  const OXE2E::Message forCarol = Open(node.GetChildByTag("participants"), LID("600", 1));
  EXPECT_TRUE(forCarol.has_botinvokemessage());
  EXPECT_EQ(forCarol.messagecontextinfo().messagesecret(), secret);
  // The secret is kept under (recipient, own address, ID).
  auto stored = device_->MsgSecrets()->GetMessageSecret(platform::Background(), kCarol, kOmbrixOwnLID, "m-bot");
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  ASSERT_TRUE(stored->first);
  EXPECT_EQ(*stored->first, secret);

  // An address that is no bot is refused before anything is sent.
  extra.BotJID = kCarol;
  const size_t sent = Messages().size();
  std::tie(result, err) = Send(kCarol, message, {extra});
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::Is(*err, ErrInvalidInlineBotID));
  EXPECT_EQ(Messages().size(), sent);
}

TEST_F(SendMessageTest, RefusalsAndFailedLookups) {
  struct Row {
    std::string name;
    JID to;
    std::vector<SendExtraParams> extra;
    std::string err;
  };
  SendExtraParams peerToDevice = Extra("r-peer");
  peerToDevice.Peer = true;
  // The phone-number row passes the checks on its address but has no LID mapping, so it needs a
  // lookup, and the 500 from SetUp's handler comes back through each wrapping layer.
  const std::vector<Row> rows{
      {"two extra parameters", kCarol, {Extra("a"), Extra("b")},
       "only one extra parameter may be provided to SendMessage"},
      {"device part", LID("600", 1), {Extra("r-dev")}, "message recipient must be a user JID with no device part"},
      {"phone number without a LID, lookup fails", PN("3000"), {Extra("r-pn")},
       "failed to get user info for 3000@s.ombrix.net to fill LID cache: failed to send usync query: info query "
       "returned status 500: internal-server-error"},
      {"unknown server", JID{"5", 0, 0, 0, std::string(types::ZedadoradServer)}, {Extra("r-zdr")},
       "can't send message to unknown server zdr"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = Messages().size();
    // Refusals and lookups come before the send lock: they fail while it is held elsewhere.
    std::unique_lock held(ClientTestPeer(*client_).messageSendLock(), std::defer_lock);
    // The unknown-server row runs with the lock free, as its refusal is not claimed to come before
    // the lock; if it comes later, holding the lock here would leave the send waiting.
    if (row.name != "unknown server") held.lock();
    OXE2E::Message message = Text("x");
    auto [result, err] = Send(row.to, message, row.extra);
    if (held.owns_lock()) held.unlock();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), row.err);
    EXPECT_EQ(Messages().size(), before);
    const std::string id = row.extra.front().ID;
    for (const auto& waiting : ClientTestPeer(*client_).AwaitedResponses()) EXPECT_NE(waiting, id) << "a waiter was left behind";
  }
  // An empty store device has no address of its own, and the send reports that as an error value
  // without needing a connection.
  auto bare = Client::NewClient(std::make_shared<store::Device>());
  OXE2E::Message message = Text("x");
  auto [result, err] = bare->SendMessage(platform::Background(), kCarol, message);
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::Is(*err, ErrNoDeviceJID));
}

// Covers a hash in the acknowledgement that is equal, absent or different. A mismatch drops one
// cached list, the recipient's: the group's for a group send, the device list for a user.
TEST_F(SendMessageTest, AParticipantHashMismatchDropsTheCachedList) {
  Group(kGroup, {kBob, kOwnUser}, "lid");
  struct Row {
    std::string name;
    JID to;
    std::string phash;  // in the ack; "sent" for the one the send computed
    bool groupDropped, bobDropped;
  };
  const std::vector<Row> rows{
      {"group, same hash", kGroup, "sent", false, false},
      {"user, no hash", kBob, "", false, false},
      {"user, other hash", kBob, "2:AAAAAAAA", false, true},
      {"group, other hash", kGroup, "2:AAAAAAAA", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The lists are put back for each row because an earlier mismatch may have removed one: the
    // third row drops Bob's devices, and the group row after it needs them.
    Group(kGroup, {kBob, kOwnUser}, "lid");
    Devices(kBob, {LID("700", 1)});
    service_.OnMessage([&](const Node& n) {
      testing::FakeService::MessageAck a;
      // "sent" echoes the hash from the node. Just a group row uses it, as one-to-one nodes carry
      // no "phash" attribute to echo.
      a.Phash = row.phash == "sent" ? Attr(n, "phash") : row.phash;
      return a;
    });
    const std::string warning = "Server returned different participant list hash";
    const size_t warnings = LogCount(warning);
    OXE2E::Message message = Text("x");
    auto [result, err] = Send(row.to, message);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(!GroupCached(kGroup), row.groupDropped);
    EXPECT_EQ(!DevicesCached(kBob), row.bobDropped);
    EXPECT_TRUE(DevicesCached(kOwnUser)) << "only the recipient's list is dropped";
    EXPECT_EQ(LogCount(warning) - warnings, row.groupDropped || row.bobDropped ? 1u : 0u);
  }
}

// An error code in the acknowledgement is returned next to a filled-in result, so a caller can
// still read the ID, the server's ID and the recipient of the message.
TEST_F(SendMessageTest, AServerErrorCodeComesWithTheResult) {
  service_.OnMessage([](const Node&) {
    testing::FakeService::MessageAck a;
    a.ErrorCode = 479;
    a.ServerID = 12;
    return a;
  });
  OXE2E::Message message = Text("x");
  auto [result, err] = Send(kCarol, message, {Extra("m-err")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "server returned error 479");
  EXPECT_TRUE(platform::Is(*err, ErrServerReturnedError));
  EXPECT_EQ(result.ID, "m-err");
  EXPECT_EQ(result.ServerID, 12);
  EXPECT_EQ(result.Recipient, kCarol);
}

}  // namespace kolvanic::ombrix_message_test
