// Messages of the format without a Zedadorad configuration: unwrapping,
// stored message records, message secrets and bot replies, on a client whose
// device lives on a key store in memory.
#include <gtest/gtest.h>

#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxWeb/OXWeb.pb.h"
#include "kolvanic/testing/key_store_client.h"
#include "kolvanic/util/gcmutil/gcmutil.h"
#include "kolvanic/util/hkdfutil/hkdfutil.h"

namespace kolvanic {
namespace {
namespace ombrix_messages_test {

using binary::Node;
using types::JID;

const platform::Context bg = platform::Background();

JID PN(const std::string& user, uint16_t device = 0) {
  return JID{user, 0, device, 0, std::string(types::DefaultUserServer)};
}
// Same layout on the hidden user server: LIDOf("6") prints as 6@lid.
JID LIDOf(const std::string& user, uint16_t device = 0) {
  return JID{user, 0, device, 0, std::string(types::HiddenUserServer)};
}
const JID kGroup{"120-1", 0, 0, 0, std::string(types::GroupServer)};
const JID kBot{"867051314767696", 0, 0, 0, std::string(types::BotServer)};

OXE2E::Message Text(const std::string& text) {
  OXE2E::Message m;
  m.set_conversation(text);
  return m;
}

// --- UnwrapRaw ---

TEST(UnwrapRaw, NestedWrappersGiveTheInnermostMessageAndTheirFlags) {
  using Setter = OXE2E::FutureProofMessage* (OXE2E::Message::*)();
  // These wrappers share one protobuf type, so a member pointer is enough to pick one by name. The
  // device-sent wrapper has its own type and extra fields, which is why "sent" is handled apart in
  // the loop.
  const std::map<std::string, Setter> wrappers = {
      {"bot", &OXE2E::Message::mutable_botinvokemessage},
      {"ephemeral", &OXE2E::Message::mutable_ephemeralmessage},
      {"viewOnce", &OXE2E::Message::mutable_viewoncemessage},
      {"viewOnceV2", &OXE2E::Message::mutable_viewoncemessagev2},
      {"viewOnceV2Ext", &OXE2E::Message::mutable_viewoncemessagev2extension},
      {"lottie", &OXE2E::Message::mutable_lottiestickermessage},
      {"docCaption", &OXE2E::Message::mutable_documentwithcaptionmessage},
      {"edited", &OXE2E::Message::mutable_editedmessage},
  };
  struct Row {
    std::vector<std::string> layers;  // outermost first; "sent" is the device-sent wrapper
    std::string flags;                // of the event, in field order
    std::string inner = "hi";         // the conversation text left in Message
  };
  // A later view-once form also raises the flags of the earlier ones: viewOnceV2Ext alone gives
  // three flags. In the out-of-order rows unwrapping stops at a wrapper that is still closed, so
  // the event's message has no conversation of its own and the inner text is empty.
  const std::vector<Row> rows = {
      {{}, ""},
      {{"ephemeral", "viewOnceV2"}, "ephemeral viewOnce viewOnceV2"},
      {{"sent", "ephemeral"}, "ephemeral"},
      {{"bot", "ephemeral", "viewOnce", "viewOnceV2", "viewOnceV2Ext", "lottie", "docCaption", "edited"},
       "ephemeral viewOnce viewOnceV2 viewOnceV2Ext docCaption lottie bot edited"},
      {{"viewOnceV2Ext"}, "viewOnce viewOnceV2 viewOnceV2Ext"},
      // Out of order the later wrapper is not looked at again.
      {{"edited", "ephemeral"}, "edited", ""},
      {{"ephemeral", "ephemeral"}, "ephemeral", ""},
      {{"docCaption"}, "docCaption"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.layers));
    auto raw = std::make_shared<OXE2E::Message>();
    // Points at the message that the next layer is written into. For {"sent", "ephemeral"} it
    // moves from the raw message to the device-sent content, then to the ephemeral content, and
    // "hi" lands there.
    OXE2E::Message* at = raw.get();
    for (const auto& layer : row.layers) {
      if (layer == "sent") {
        at->mutable_devicesentmessage()->set_destinationjid("5@s.ombrix.net");
        at->mutable_devicesentmessage()->set_phash("2:abc");
        at = at->mutable_devicesentmessage()->mutable_message();
      } else {
        // at() throws on a name missing from the map, so a misspelt layer fails the test instead
        // of being skipped.
        at = (at->*wrappers.at(layer))()->mutable_message();
      }
    }
    at->set_conversation("hi");
    events::Message ev;
    ev.RawMessage = raw;
    ev.UnwrapRaw();
    std::string flags;
    // Joins the names of the set flags with single spaces and no leading one, so an event without
    // flags gives the empty string.
    auto add = [&](bool on, const char* name) {
      if (on) flags += (flags.empty() ? "" : " ") + std::string(name);
    };
    // The order of these calls is the order the rows must use in their flags text. It differs from
    // the nesting order: "bot" is the outermost layer in the long row but comes near the end here.
    add(ev.IsEphemeral, "ephemeral");
    add(ev.IsViewOnce, "viewOnce");
    add(ev.IsViewOnceV2, "viewOnceV2");
    add(ev.IsViewOnceV2Extension, "viewOnceV2Ext");
    add(ev.IsDocumentWithCaption, "docCaption");
    add(ev.IsLottieSticker, "lottie");
    add(ev.IsBotInvoke, "bot");
    add(ev.IsEdit, "edited");
    EXPECT_EQ(flags, row.flags);
    ASSERT_TRUE(ev.Message);
    EXPECT_EQ(ev.Message->conversation(), row.inner);
    const bool sent = !row.layers.empty() && row.layers.front() == "sent";
    // The metadata must be absent as well as present at the right times, so this is checked for
    // every row before the optional is read.
    EXPECT_EQ(ev.Info.DeviceSentMeta.has_value(), sent);
    if (sent) {
      EXPECT_EQ(ev.Info.DeviceSentMeta->DestinationJID, "5@s.ombrix.net");
      EXPECT_EQ(ev.Info.DeviceSentMeta->Phash, "2:abc");
    }
  }
}

// Context info sits beside the wrapper in the raw message, so unwrapping would lose the secret if
// it were not carried over to the inner message. An inner message with its own context info keeps
// it.
TEST(UnwrapRaw, TheInnerMessageTakesTheRawContextInfoOnlyWhenItHasNone) {
  auto raw = std::make_shared<OXE2E::Message>();
  raw->mutable_messagecontextinfo()->set_messagesecret("outer");
  raw->mutable_viewoncemessage()->mutable_message()->set_conversation("x");
  events::Message ev;
  ev.RawMessage = raw;
  ev.UnwrapRaw();
  ASSERT_TRUE(ev.Message);
  EXPECT_EQ(ev.Message->messagecontextinfo().messagesecret(), "outer");
  EXPECT_EQ(ev.Message->conversation(), "x");
  // The raw record is not changed.
  EXPECT_FALSE(raw->viewoncemessage().message().has_messagecontextinfo());

  // The same event is unwrapped a second time. The result follows the changed raw message, not the
  // message left by the first call, which carried "outer".
  raw->mutable_viewoncemessage()->mutable_message()->mutable_messagecontextinfo()->set_messagesecret("inner");
  ev.UnwrapRaw();
  EXPECT_EQ(ev.Message->messagecontextinfo().messagesecret(), "inner");
}

// --- Stored message records, secrets and bot replies ---

class OmbrixMessageTest : public testing::KeyStoreClientTest {
 protected:
  // Counts matching log lines, not occurrences: each comparison adds 0 or 1. The log keeps growing
  // during a test, so a caller that wants only new lines must take the difference of two counts.
  size_t LogCount(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Calls the KeyStoreTest step by name, so a SetUp defined by KeyStoreClientTest does not run.
  // The device gets its LID before the client is made. Its two identities, 1 and 77, are the
  // senders expected for messages from this account.
  void SetUp() override {
    KeyStoreTest::SetUp();
    device_ = SavedDevice(PN("1", 2));
    ASSERT_TRUE(device_);
    device_->SetLID(LIDOf("77", 2));
    MakeClient();
  }

  // Separates two outcomes: a failed lookup is reported as a test failure, while a secret that is
  // simply not stored comes back as nullopt for the caller to compare.
  std::optional<std::string> Secret(const JID& chat, const JID& sender, const std::string& id) {
    auto got = device_->MsgSecrets()->GetMessageSecret(bg, chat, sender, id);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got ? got->first : std::nullopt;
  }
};

// Each row starts from the same record, changes it through its fill function and states either the
// exact error or the resulting sender, chat and ID.
TEST_F(OmbrixMessageTest, ParseWebMessageTable) {
  struct Row {
    std::string name;
    // An empty JID stands for no chat given, and the chat then comes from the remote JID in the
    // record's key.
    JID chat;
    std::function<void(OXWeb::WebMessageInfo&)> fill;
    std::string error;  // empty: parsed
    std::string sender = "";
    std::string chatOut = "";
    std::string id = "M1";
  };
  // The participant is set only when one is passed, so that rows without it really lack the field
  // instead of holding an empty text.
  auto key = [](OXWeb::WebMessageInfo& w, const std::string& remote, bool fromMe, const std::string& participant = "") {
    w.mutable_key()->set_remotejid(remote);
    w.mutable_key()->set_fromme(fromMe);
    w.mutable_key()->set_id("M1");
    if (!participant.empty()) w.mutable_key()->set_participant(participant);
  };
  const std::vector<Row> rows = {
      {"one-to-one from the other side", {}, [&](auto& w) { key(w, "5@s.ombrix.net", false); }, "",
       "5@s.ombrix.net", "5@s.ombrix.net"},
      {"given chat wins", PN("9"), [&](auto& w) { key(w, "5@s.ombrix.net", false); }, "", "9@s.ombrix.net",
       "9@s.ombrix.net"},
      {"group: the record's participant before the key's", {},
       [&](auto& w) {
         // The two participants differ on purpose: the expected sender 6 shows that the record's
         // field was used and not the key's 7.
         key(w, "120-1@g.ombrix.net", false, "7@s.ombrix.net");
         w.set_participant("6@s.ombrix.net");
       },
       "", "6@s.ombrix.net", "120-1@g.ombrix.net"},
      {"group: the key's participant", {}, [&](auto& w) { key(w, "120-1@g.ombrix.net", false, "7@lid"); }, "",
       "7@lid", "120-1@g.ombrix.net"},
      {"group without any participant", {}, [&](auto& w) { key(w, "120-1@g.ombrix.net", false); },
       "couldn't find sender of message M1"},
      {"group with a malformed participant", {},
       [&](auto& w) { key(w, "120-1@g.ombrix.net", false, "a.b.c@s.ombrix.net"); },
       "failed to parse sender of message M1: unexpected number of dots in JID"},
      {"from me on a LID chat", {}, [&](auto& w) { key(w, "5@lid", true); }, "", "77@lid", "5@lid"},
      {"from me on a phone chat", {}, [&](auto& w) { key(w, "5@s.ombrix.net", true); }, "", "1@s.ombrix.net",
       "5@s.ombrix.net"},
      {"from me with a self author", {},
       [&](auto& w) {
         // The self author overrides the device's own identity, which has device 2. It is parsed
         // and printed again, so "1.0:3" comes out as "1:3".
         key(w, "120-1@g.ombrix.net", true);
         w.set_selfauthorjid("1.0:3@s.ombrix.net");
       },
       "", "1:3@s.ombrix.net", "120-1@g.ombrix.net"},
      {"no chat and a malformed remote", {}, [&](auto& w) { key(w, "x.y.z@s.ombrix.net", false); },
       "no chat JID provided and failed to parse remote JID: unexpected number of dots in JID"},
      {"an edit takes the edited message's ID", {},
       [&](auto& w) {
         // The record keeps "M1" in its own key and "plain" in its outer message. The event must
         // instead take "ORIG" from the protocol message's key and "new text" from the edited
         // content inside it.
         key(w, "5@s.ombrix.net", false);
         auto* edit = w.mutable_message()->mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
         edit->set_type(OXE2E::ProtocolMessage::MESSAGE_EDIT);
         edit->mutable_key()->set_id("ORIG");
         edit->mutable_editedmessage()->set_conversation("new text");
       },
       "", "5@s.ombrix.net", "5@s.ombrix.net", "ORIG"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto web = std::make_shared<OXWeb::WebMessageInfo>();
    web->set_messagetimestamp(1'700'000'123);
    web->set_pushname("Ann");
    web->mutable_message()->set_conversation("plain");
    // Runs after the common fields are filled in, so a row can add to them or overwrite them.
    row.fill(*web);
    auto ev = ClientTestPeer(*client_).ParseWebMessage(row.chat, web);
    if (!row.error.empty()) {
      // The fatal check comes first because the error may be read only when there is no value.
      ASSERT_FALSE(ev.has_value());
      EXPECT_EQ(ev.error().Text(), row.error);
      continue;
    }
    ASSERT_TRUE(ev.has_value()) << ev.error().Text();
    EXPECT_EQ(ev->Info.Sender.String(), row.sender);
    EXPECT_EQ(ev->Info.Chat.String(), row.chatOut);
    EXPECT_EQ(ev->Info.ID, row.id);
    EXPECT_EQ(ev->Info.IsGroup, ev->Info.Chat.Server == types::GroupServer);
    EXPECT_EQ(ev->Info.PushName, "Ann");
    EXPECT_EQ(ev->Info.Timestamp, types::Time(std::chrono::seconds(1'700'000'123)));
    // Compares pointers: the event must hold the very record that was passed in, not an equal
    // copy.
    EXPECT_EQ(ev->SourceWebMsg, web);
    ASSERT_TRUE(ev->Message);
    if (row.id == "ORIG") {
      EXPECT_TRUE(ev->IsEdit);
      EXPECT_EQ(ev->Message->conversation(), "new text");
    } else {
      EXPECT_EQ(ev->Message->conversation(), "plain");
    }
  }
}

// The parent key supplies both the thread's message ID and its sender. The record has no message
// content at all, and parsing must still succeed.
TEST_F(OmbrixMessageTest, ACommentNamesItsThread) {
  auto web = std::make_shared<OXWeb::WebMessageInfo>();
  web->mutable_key()->set_remotejid("120-1@g.ombrix.net");
  web->mutable_key()->set_id("C1");
  web->set_participant("6@s.ombrix.net");
  web->mutable_commentmetadata()->mutable_commentparentkey()->set_id("PARENT");
  web->mutable_commentmetadata()->mutable_commentparentkey()->set_participant("8@lid");
  auto ev = ClientTestPeer(*client_).ParseWebMessage({}, web);
  ASSERT_TRUE(ev.has_value()) << ev.error().Text();
  EXPECT_EQ(ev->Info.MsgMetaInfo.ThreadMessageID, "PARENT");
  EXPECT_EQ(ev->Info.MsgMetaInfo.ThreadMessageSenderJID.String(), "8@lid");
}

TEST(MessageSecretKey, SendersWithAndWithoutDeviceGiveTheSameKey) {
  const std::string secret(32, 's');
  const auto plain = generateMsgSecretKey(MsgSecretPollVote, PN("5"), "ID1", LIDOf("6"), secret);
  const auto withDevices = generateMsgSecretKey(MsgSecretPollVote, PN("5", 12), "ID1", LIDOf("6", 3), secret);
  EXPECT_EQ(plain.first, withDevices.first);
  EXPECT_EQ(plain.second, withDevices.second);
  EXPECT_EQ(plain.first.size(), 32u);
  // The derivation input is the ID, the original sender, the modifying sender and the type.
  EXPECT_EQ(plain.first, util::hkdfutil::SHA256(secret, std::nullopt, "ID16@lid5@s.ombrix.netPoll Vote", 32));
  // The type and the roles of the two senders are part of the input, so another type or swapped
  // users must give another key.
  EXPECT_NE(plain.first, generateMsgSecretKey(MsgSecretEventResponse, PN("5"), "ID1", LIDOf("6"), secret).first);
  EXPECT_NE(plain.first, generateMsgSecretKey(MsgSecretPollVote, PN("6"), "ID1", LIDOf("5"), secret).first);
}

TEST(MessageSecretKey, AdditionalDataByModificationType) {
  // The zero byte is appended as a character, since inside a literal it would end the text there.
  // The sender is the modifying one, again without its device: PN("5", 4) is passed below.
  const std::string withSender = std::string("ID1") + '\0' + "5@s.ombrix.net";
  // nullopt means that there is no additional data, which the comparison keeps distinct from an
  // empty text.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> rows = {
      {MsgSecretBotMessage, withSender},
      {MsgSecretPollVote, withSender},
      {MsgSecretEventResponse, withSender},
      {MsgSecretReportToken, std::nullopt},
      {"Something Else", std::nullopt},
  };
  for (const auto& [type, data] : rows) {
    SCOPED_TRACE(std::string(type));
    EXPECT_EQ(generateMsgSecretKey(type, PN("5", 4), "ID1", PN("6"), "k").second, data);
  }
}

// A distribution message names another chat for the secret. It is honoured only when the message
// is from this account; from anyone else the secret stays under the chat the message arrived in.
TEST_F(OmbrixMessageTest, SecretsAreStoredUnderTheDistributedChatOnlyForTheAccountsOwnDistribution) {
  struct Row {
    std::string name;
    bool fromMe;
    bool inDeviceSent;
    std::string distributedChat;
    std::optional<JID> storedUnder;  // none: nothing stored
    std::string log;
  };
  const JID other = PN("5");
  const std::vector<Row> rows = {
      {"plain message", false, false, "", other, "Stored message secret key for"},
      {"another user's distribution", false, false, "120-1@g.ombrix.net", other, ""},
      {"own distribution", true, false, "120-1@g.ombrix.net", kGroup, ""},
      {"own distribution inside the device-sent wrapper", true, true, "120-1@g.ombrix.net", kGroup, ""},
      {"own distribution with a malformed chat", true, false, "a.b.c@g.ombrix.net", std::nullopt,
       "Failed to parse chat JID a.b.c@g.ombrix.net from root secret distribute message"},
  };
  // Gives each row its own message ID, S1, S2 and so on, so a secret stored by one row cannot be
  // found by the lookups of a later one.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    types::MessageInfo info;
    info.Chat = other;
    // Own messages come from device 3 while this client is device 2, as when another device of the
    // account sends them.
    info.Sender = row.fromMe ? PN("1", 3) : PN("5", 1);
    info.IsFromMe = row.fromMe;
    info.ID = "S" + std::to_string(++n);
    OXE2E::Message message;
    message.mutable_messagecontextinfo()->set_messagesecret("secret-" + info.ID);
    // Only the distribution part moves into the device-sent wrapper. The secret itself stays in
    // the context info of the outer message in every row.
    OXE2E::Message* carrier = row.inDeviceSent ? message.mutable_devicesentmessage()->mutable_message() : &message;
    if (!row.distributedChat.empty()) carrier->mutable_rootsecretdistributemessage()->set_chatjid(row.distributedChat);
    ClientTestPeer(*client_).storeMessageSecret(bg, info, message);
    // Both chats are looked up, so a secret stored under the wrong one, or under both, fails the
    // row. With a malformed chat neither may hold it: there is no fallback to the arrival chat.
    for (const JID& chat : {other, kGroup}) {
      const bool expected = row.storedUnder && *row.storedUnder == chat;
      EXPECT_EQ(Secret(chat, info.Sender, info.ID), expected ? std::optional<std::string>("secret-" + info.ID)
                                                             : std::nullopt)
          << chat.String();
    }
    if (!row.log.empty()) {
      EXPECT_TRUE(LogCount(row.log) > 0) << row.log;
    }
  }
  // A message without a secret stores and logs nothing.
  const size_t lines = sink_->Lines().size();
  types::MessageInfo info;
  info.Chat = other;
  info.Sender = other;
  info.ID = "NOSECRET";
  ClientTestPeer(*client_).storeMessageSecret(bg, info, Text("hi"));
  EXPECT_EQ(Secret(other, other, "NOSECRET"), std::nullopt);
  // The sink is compared by its total number of lines, so any new log line fails this, whatever
  // its text.
  EXPECT_EQ(sink_->Lines().size(), lines);
}

// A bot's reply to the message "Q1" this account sent, sealed with the
// secret of that message.
class BotMessageTest : public OmbrixMessageTest {
 protected:
  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

  // Describes a reply with ID "R1" to "Q1". The target ID selects the stored secret, while the
  // edit type and edit target decide which message ID goes into the key.
  types::MessageInfo Info(const std::string& editType = "", const std::string& editTarget = "") {
    types::MessageInfo info;
    info.Chat = kBot;
    info.Sender = kBot;
    info.ID = "R1";
    info.MsgMetaInfo.TargetID = "Q1";
    info.MsgBotInfo.EditType = editType;
    info.MsgBotInfo.EditTargetID = editTarget;
    return info;
  }
};

TEST_F(BotMessageTest, RepliesAreOpenedWithTheSecretOfTheMessageTheyAnswer) {
  // The secret of "Q1", stored when it was sent; the target sender defaults
  // to this device's LID for a sender on the bot server.
  ASSERT_TRUE(device_->MsgSecrets()->PutMessageSecret(bg, kBot, device_->GetLID(), "Q1", kSecret).has_value());
  struct Row {
    std::string name;
    Node child;
    types::MessageInfo info;
    std::string result;  // the plaintext, or the start of the error
    bool retriedUnderOwnID = false;
  };
  // The client opens a reply from the bot server with this device's LID as the target sender.
  auto self = device_->GetLID();
  // Builds the encrypted child as the bot would. The payload is always sealed with 12 nonce bytes;
  // the nonce argument changes only the length written to the record. Spoiling flips one bit in
  // the last byte, which belongs to the authentication tag.
  auto sealFor = [&](const std::string& id, size_t nonce = 12, bool spoil = false) {
    // The key takes two steps: the stored secret is first turned into a bot key, and that one, not
    // the stored secret, goes into the message key derivation. The given ID enters both the key
    // and the additional data, so opening under another ID fails.
    const std::string botKey = util::hkdfutil::SHA256(kSecret, std::nullopt, "Bot Message", 32);
    auto [key, aad] = generateMsgSecretKey(MsgSecretBotMessage, kBot, id, self, botKey);
    auto sealed = util::gcmutil::AEAD(key).Seal(std::string(12, 'n'), "answer", aad.value_or(""));
    std::string payload = sealed.value_or("");
    if (spoil) payload.back() ^= 1;
    OXE2E::MessageSecretMessage m;
    m.set_enciv(std::string(nonce, 'n'));
    m.set_encpayload(payload);
    return Node{"enc", {{"type", std::string("msmsg")}}, binary::Bytes{m.SerializeAsString()}};
  };
  // Nothing is stored for "Q9", so the lookup has to fail before any decryption.
  types::MessageInfo unknownTarget = Info();
  unknownTarget.MsgMetaInfo.TargetID = "Q9";
  // Types "last" and "inner" try the edit target first and fall back to the reply's own ID; "full"
  // starts with its own. The "inner" row fails with E0, opens with R1 and logs the fallback once.
  // When neither ID opens the payload, no such line is expected.
  const std::vector<Row> rows = {
      {"sealed under its own ID", sealFor("R1"), Info(), "answer"},
      {"a bad tag", sealFor("R1", 12, true), Info(), "failed to decrypt secret message: "},
      {"a nonce of 8 bytes", sealFor("R1", 8), Info(), "failed to decrypt secret message: "},
      {"a nonce of 16 bytes", sealFor("R1", 16), Info(), "failed to decrypt secret message: "},
      {"an edit sealed under its target", sealFor("E0"), Info("last", "E0"), "answer"},
      {"an edit sealed under its own ID", sealFor("R1"), Info("inner", "E0"), "answer", true},
      {"an edit sealed under neither", sealFor("X"), Info("last", "E0"), "failed to decrypt secret message: "},
      {"a full edit uses its own ID", sealFor("R1"), Info("full", "E0"), "answer"},
      {"no stored secret", sealFor("R1"), unknownTarget, "message secret for Q9 not found"},
      {"a record that does not decode", Node{"enc", {}, binary::Bytes{"\xff\xff"}}, Info(),
       "failed to unmarshal MessageSecretMessage protobuf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is shared by all the rows, so only the increase during this call counts.
    const size_t retriedBefore = LogCount("using own ID instead of edit target ID");
    auto got = ClientTestPeer(*client_).decryptBotChild(bg, row.info, row.child);
    // The row does not say which outcome it expects, yet a wrong one still fails: an unexpected
    // error does not start with "answer", and an unexpected plaintext does not equal an error
    // text.
    if (got) {
      EXPECT_EQ(got->Plaintext, row.result);
      // Replies opened this way carry no ciphertext hash, so the field keeps its default value.
      EXPECT_EQ(got->Hash, CiphertextHash{});
    } else {
      // Only the start is compared, because a decryption error goes on with the text of its cause.
      EXPECT_TRUE(got.error().Text().starts_with(row.result)) << got.error().Text();
    }
    EXPECT_EQ(LogCount("using own ID instead of edit target ID") - retriedBefore, row.retriedUnderOwnID ? 1u : 0u);
  }
}

}  // namespace ombrix_messages_test
}  // namespace
}  // namespace kolvanic
