/*
 * Checks how a received "message" node is turned into a message source (chat, sender, alternate
 * addresses) and then into the full message info, and what happens when decryption throws. Small
 * helpers build JIDs and nodes from text, so that each case is one table row holding its input and
 * its expected result. The private parsing steps are reached through ClientTestPeer, and text in
 * the in-memory log sink stands as evidence for errors that are logged instead of returned. The
 * table tests share one fixture account, while the tests for a missing device JID and for a
 * throwing store build their own client.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kolvanic/testing/key_store_client.h"

namespace kolvanic {
namespace {

using binary::Node;
using types::JID;

// Bad text is reported as a non-fatal failure and yields an empty JID, so a typing mistake in a
// table fails the test without stopping it.
JID J(std::string_view text) {
  auto j = types::ParseJID(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(JID{});
}

// A node with attributes given as text; values with an '@' are JIDs.
Node N(std::string tag, std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> children = {}) {
  Node n{std::move(tag), {}, {}};
  for (auto& [k, v] : attrs) {
    // The '@' alone decides the type, so this helper cannot give a node a plain text attribute
    // that contains one.
    if (v.find('@') != std::string::npos) {
      n.Attrs[k] = J(v);
    } else {
      n.Attrs[k] = v;
    }
  }
  // Without children the content stays at its default instead of becoming an empty list of nodes.
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

class MessageParseTest : public testing::KeyStoreClientTest {
 protected:
  // The base SetUp has to come first, as the LID is set on the device_ it leaves behind. With the
  // LID set, a sender such as 77:4@lid counts as this account, just as 1:3@zdr does.
  void SetUp() override {
    KeyStoreClientTest::SetUp();
    device_->SetLID(J("77@lid"));  // this account is 1@zdr and 77@lid
  }
  // Counts log lines, not occurrences: a line that holds the text twice adds one.
  size_t LogCount(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

// `want` is compared in error rows too, so such a row states what the source holds at the point
// where parsing gave up. The group without its required participant still has its chat and group
// flag set, while a missing 'from' leaves everything empty.
struct SourceRow {
  std::string name;
  Node node;
  bool requireParticipant;
  types::MessageSource want;
  std::string error;  // empty: none
};

// The arguments after `group` default to empty, so a row names an addressing mode or an alternate
// address only when it expects one. Broadcast fields are not covered and are set on the result by
// the caller.
types::MessageSource Src(JID chat, JID sender, bool fromMe, bool group, std::string mode = "", JID senderAlt = {},
                         JID recipientAlt = {}) {
  types::MessageSource s;
  s.Chat = std::move(chat);
  s.Sender = std::move(sender);
  s.IsFromMe = fromMe;
  s.IsGroup = group;
  s.AddressingMode = std::move(mode);
  s.SenderAlt = std::move(senderAlt);
  s.RecipientAlt = std::move(recipientAlt);
  return s;
}

TEST_F(MessageParseTest, MessageSourceTable) {
  const std::string g = "123-456@g.ombrix.net";
  types::MessageSource broadcast = Src(J("status@broadcast"), J("1:3@zdr"), true, true);
  broadcast.BroadcastListOwner = J("1@zdr");
  broadcast.BroadcastRecipients = {{J("88@lid"), J("5@s.ombrix.net")}, {J("99@lid"), J("6@s.ombrix.net")}};
  const std::vector<SourceRow> rows = {
      {"group without participant, required", N("message", {{"from", g}}), true,
       Src(J(g), {}, false, true), "didn't find required JID attribute 'participant'"},
      // An empty sender is not this account even though this account's LID user is compared too.
      {"group without participant, optional", N("message", {{"from", g}}), false, Src(J(g), {}, false, true), ""},
      {"group with phone-number alternate", N("message", {{"from", g}, {"participant", "88@lid"},
                                                           {"participant_pn", "5@s.ombrix.net"},
                                                           {"participant_lid", "99@lid"}}),
       true, Src(J(g), J("88@lid"), false, true, "", J("5@s.ombrix.net")), ""},
      {"lid addressing with only participant_lid",
       N("message", {{"from", g}, {"participant", "5@s.ombrix.net"}, {"participant_lid", "99@lid"},
                     {"addressing_mode", "lid"}}),
       true, Src(J(g), J("5@s.ombrix.net"), false, true, "lid"), ""},
      {"pn addressing takes participant_lid",
       N("message", {{"from", g}, {"participant", "5:2@s.ombrix.net"}, {"participant_lid", "99@lid"},
                     {"addressing_mode", "pn"}}),
       true, Src(J(g), J("5:2@s.ombrix.net"), false, true, "pn", J("99:2@lid")), ""},
      {"group message from this account's LID", N("message", {{"from", g}, {"participant", "77:4@lid"}}), true,
       Src(J(g), J("77:4@lid"), true, true), ""},
      {"broadcast from this account with recipients",
       N("message", {{"from", "status@broadcast"}, {"participant", "1:3@zdr"}, {"recipient", "1@zdr"}},
         {N("participants", {}, {N("to", {{"jid", "88@lid"}, {"peer_recipient_pn", "5@s.ombrix.net"}}),
                                 N("skip", {{"jid", "7@lid"}}),
                                 N("to", {{"jid", "6@s.ombrix.net"}, {"peer_recipient_lid", "99@lid"}})})}),
       true, broadcast, ""},
      {"newsletter", N("message", {{"from", "120@newsletter"}}), true,
       Src(J("120@newsletter"), J("120@newsletter"), false, false), ""},
      {"own device on hosted.lid with recipient",
       N("message", {{"from", "77:3@hosted.lid"}, {"recipient", "88@lid"}, {"peer_recipient_pn", "5@s.ombrix.net"},
                     {"peer_recipient_lid", "99@lid"}}),
       true, Src(J("88@lid"), J("77:3@lid"), true, false, "", {}, J("5@s.ombrix.net")), ""},
      {"own device on hosted.lid without recipient",
       N("message", {{"from", "77:3@hosted.lid"}, {"peer_recipient_pn", "5@s.ombrix.net"}}), true,
       Src(J("77@lid"), J("77:3@lid"), true, false, "", {}, J("5@s.ombrix.net")), ""},
      {"own device on zdr takes peer_recipient_lid",
       N("message", {{"from", "1:5@zdr"}, {"recipient", "2@zdr"}, {"peer_recipient_lid", "99@lid"}}), true,
       Src(J("2@zdr"), J("1:5@zdr"), true, false, "", {}, J("99@lid")), ""},
      {"bot with meta", N("message", {{"from", "867@bot"}}, {N("meta", {{"target_chat_jid", "2:4@zdr"}})}), true,
       Src(J("2@zdr"), J("867@bot"), false, false), ""},
      {"bot without meta reads the message node",
       N("message", {{"from", "867@bot"}, {"target_chat_jid", "3@zdr"}}), true,
       Src(J("3@zdr"), J("867@bot"), false, false), ""},
      {"bot without target chat", N("message", {{"from", "867@bot"}}), true,
       Src(J("867@bot"), J("867@bot"), false, false), ""},
      {"sender alternate without device takes the sender's",
       N("message", {{"from", "2:7@s.ombrix.net"}, {"sender_lid", "99@lid"}, {"sender_pn", "6@s.ombrix.net"}}), true,
       Src(J("2@s.ombrix.net"), J("2:7@s.ombrix.net"), false, false, "", J("99:7@lid")), ""},
      {"lid sender reads sender_pn", N("message", {{"from", "99:1@hosted.lid"}, {"sender_pn", "6:2@s.ombrix.net"}}),
       true, Src(J("99@lid"), J("99:1@lid"), false, false, "", J("6:2@s.ombrix.net")), ""},
      {"from missing", N("message", {}), true, Src({}, {}, false, false), "didn't find required JID attribute 'from'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [source, err] = ClientTestPeer(*client_).parseMessageSource(row.node, row.requireParticipant);
    // Compared before the error is looked at, so that rows expecting an error have their partial
    // source checked as well.
    EXPECT_EQ(source, row.want) << source.Chat.String() << " " << source.Sender.String() << " "
                                << source.SenderAlt.String() << " " << source.RecipientAlt.String();
    if (row.error.empty()) {
      // The streamed err->Text() is evaluated only when the check fails, which is just when `err`
      // holds a value.
      EXPECT_FALSE(err.has_value()) << err->Text();
    } else {
      // A failed ASSERT returns from the whole test body, so the rows after this one would not
      // run. It has to be fatal because the next line dereferences `err`.
      ASSERT_TRUE(err.has_value());
      EXPECT_NE(err->Text().find(row.error), std::string::npos) << err->Text();
    }
  }
}

// The node has a valid sender, ID and time, which leaves the store as the only cause of failure.
// Both steps must give the same text, so parseMessageInfo has to hand on the error of
// parseMessageSource unchanged.
TEST_F(MessageParseTest, NoDeviceJIDInTheStore) {
  auto bare = Client::NewClient(std::make_shared<store::Device>());
  const Node node = N("message", {{"from", "2@zdr"}, {"id", "A"}, {"t", "1700000000"}});
  auto [source, err] = ClientTestPeer(*bare).parseMessageSource(node, false);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "the store doesn't contain a device JID");
  auto info = ClientTestPeer(*bare).parseMessageInfo(node);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "the store doesn't contain a device JID");
}

TEST_F(MessageParseTest, MessageInfoTable) {
  // `error` is a part of the expected text, here the quoted attribute name. Rows with an error
  // leave `check` null, which works only because the loop moves on before calling it.
  struct Row {
    std::string name;
    Node node;
    std::string error;  // empty: parsed
    std::function<void(const types::MessageInfo&)> check;
  };
  // Gives a node that parses by itself, with the row's attributes appended. N assigns by key, so
  // an extra pair with the key "from", "id" or "t" would replace the base value.
  const auto base = [](std::vector<std::pair<std::string, std::string>> extra = {}, std::vector<Node> children = {}) {
    std::vector<std::pair<std::string, std::string>> attrs = {{"from", "2:1@zdr"}, {"id", "MSG1"}, {"t", "1700000123"}};
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    return N("message", attrs, std::move(children));
  };
  const std::vector<Row> rows = {
      {"all attributes", base({{"server_id", "42"}, {"notify", "Ann"}, {"category", "peer"}, {"type", "text"},
                               {"edit", "7"}}),
       "",
       [](const types::MessageInfo& i) {
         EXPECT_EQ(i.ID, "MSG1");
         EXPECT_EQ(i.ServerID, 42);
         // 't' is in whole seconds, unlike the bot's sender_timestamp_ms further down, which is in
         // milliseconds.
         EXPECT_EQ(i.Timestamp, types::Time(std::chrono::seconds(1700000123)));
         EXPECT_EQ(i.PushName, "Ann");
         EXPECT_EQ(i.Category, "peer");
         EXPECT_EQ(i.Type, "text");
         EXPECT_EQ(i.Edit, "7");
         EXPECT_EQ(i.Sender, J("2:1@zdr"));
         EXPECT_FALSE(i.Multicast);
       }},
      {"bad t", N("message", {{"from", "2@zdr"}, {"id", "X"}, {"t", "soon"}}), "'t'", nullptr},
      {"bad server_id", base({{"server_id", "4x"}}), "'server_id'", nullptr},
      {"missing id", N("message", {{"from", "2@zdr"}, {"t", "1"}}), "'id'", nullptr},
      {"group without participant", N("message", {{"from", "1-2@g.ombrix.net"}, {"id", "X"}, {"t", "1"}}),
       "'participant'", nullptr},
      {"last mediatype wins, known tags don't count",
       base({}, {N("enc", {{"mediatype", "image"}}), N("franking", {{"mediatype", "no"}}),
                 N("enc", {{"mediatype", "video"}}), N("multicast", {}), N("trace", {{"mediatype", "no"}})}),
       "",
       [](const types::MessageInfo& i) {
         // The children read image, no, video, no in order. Taking the first "enc" would give
         // "image", and counting the "trace" child would give "no".
         EXPECT_EQ(i.MediaType, "video");
         EXPECT_TRUE(i.Multicast);
       }},
      {"bot and meta children",
       base({}, {N("bot", {{"edit", "last"}, {"edit_target_id", "T1"}, {"sender_timestamp_ms", "1700000000123"},
                           {"client_thread_id", "th"}}),
                 N("meta", {{"target_id", "M"}, {"target_sender_jid", "3@zdr"}, {"target_chat_jid", "4@zdr"},
                            {"deprecated_lid_session", "true"}, {"thread_msg_id", "TM"},
                            {"thread_msg_sender_jid", "5@zdr"}})}),
       "",
       [](const types::MessageInfo& i) {
         EXPECT_EQ(i.MsgBotInfo.EditType, "last");
         EXPECT_EQ(i.MsgBotInfo.EditTargetID, "T1");
         EXPECT_EQ(i.MsgBotInfo.EditSenderTimestampMS, types::Time(std::chrono::milliseconds(1700000000123)));
         EXPECT_EQ(i.MsgBotInfo.ClientThreadID, "th");
         EXPECT_EQ(i.MsgMetaInfo.TargetID, "M");
         EXPECT_EQ(i.MsgMetaInfo.TargetSender, J("3@zdr"));
         EXPECT_EQ(i.MsgMetaInfo.TargetChat, J("4@zdr"));
         // The field is optional so that an absent or unreadable value differs from false; the row
         // with "maybe" expects it to stay unset.
         EXPECT_EQ(i.MsgMetaInfo.DeprecatedLIDSession, std::optional<bool>(true));
         EXPECT_EQ(i.MsgMetaInfo.ThreadMessageID, "TM");
         EXPECT_EQ(i.MsgMetaInfo.ThreadMessageSenderJID, J("5@zdr"));
       }},
      // A bot edit other than inner/last/full reads no target; the nested
      // child of the same tag is read instead of the outer one.
      {"bot edit kind without target, nested child",
       base({}, {N("bot", {{"edit", "first"}}, {N("bot", {{"edit", "none"}, {"edit_target_id", "T"}})})}), "",
       [](const types::MessageInfo& i) {
         EXPECT_EQ(i.MsgBotInfo.EditType, "none");
         EXPECT_EQ(i.MsgBotInfo.EditTargetID, "");
       }},
      // Child errors are only logged (the records are JSON, so "<" is escaped): the values read so far are kept.
      {"bad bot and meta children are logged",
       base({}, {N("bot", {{"edit", "inner"}, {"edit_target_id", "T2"}}),
                 N("meta", {{"target_id", "M2"}, {"deprecated_lid_session", "maybe"}})}),
       "",
       [this](const types::MessageInfo& i) {
         EXPECT_EQ(i.MsgBotInfo.EditTargetID, "T2");
         EXPECT_EQ(i.MsgMetaInfo.TargetID, "M2");
         EXPECT_FALSE(i.MsgMetaInfo.DeprecatedLIDSession.has_value());
         // The sink is shared by all rows of this test and the earlier ones built by `base` use
         // the ID MSG1 too. A count of exactly one therefore also shows that none of them logged a
         // failed child. A further row with a bad child placed before this one would raise the
         // count.
         EXPECT_EQ(LogCount("Failed to parse \\u003cbot\\u003e node in MSG1"), 1u);
         EXPECT_EQ(LogCount("Failed to parse \\u003cmeta\\u003e node in MSG1"), 1u);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = ClientTestPeer(*client_).parseMessageInfo(row.node);
    if (!row.error.empty()) {
      ASSERT_FALSE(info.has_value());
      EXPECT_NE(info.error().Text().find(row.error), std::string::npos) << info.error().Text();
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    row.check(*info);
  }
}

// A LID store that throws, standing for any unexpected failure inside a step.
class ThrowingLIDs : public store::NoopStore {
 public:
  // Only this lookup throws; the rest of the LID store behaves as NoopStore does. The text is
  // matched in the log below, so both must change together.
  platform::Result<JID> GetLIDForPN(const platform::Context&, const JID&) override {
    throw std::runtime_error("lid store broke");
  }
};

TEST(DecryptMessages, AStepThatThrowsIsLoggedAndTheNodeAcked) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  auto stores = std::make_shared<ThrowingLIDs>();
  auto device = std::make_shared<store::Device>();
  device->Bind(stores, stores, stores);
  // Without a device JID parseMessageInfo would already fail, and decryption would not be reached.
  device->SetID(J("1:2@zdr"));
  auto client = Client::NewClient(device, util::log::Structured(platform::log::Logger(sink, platform::log::Level::kDebug)));
  // The sender is on s.ombrix.net, a phone-number address, so that handling it asks the store for
  // a LID and runs into the throw.
  const Node node = N("message", {{"from", "5:1@s.ombrix.net"}, {"id", "T1"}, {"t", "1700000000"}},
                      {N("enc", {{"type", "msg"}, {"v", "3"}})});
  auto info = ClientTestPeer(*client).parseMessageInfo(node);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ClientTestPeer(*client).decryptMessages(platform::Background(), *info, node);  // does not throw
  size_t panicked = 0;
  size_t acked = 0;
  // Each find result adds 0 or 1, so the totals are numbers of matching lines. Expecting exactly
  // one of each catches a missing acknowledgement as well as a repeated one.
  for (const auto& l : sink->Lines()) {
    panicked += l.find("Message decryption for T1 panicked: lid store broke") != std::string::npos;
    // Not connected: the plain ack was tried and failed.
    acked += l.find("Failed to send acknowledgement for message T1") != std::string::npos;
  }
  EXPECT_EQ(panicked, 1u);
  EXPECT_EQ(acked, 1u);
}

}  // namespace
}  // namespace kolvanic
