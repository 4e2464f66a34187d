// Tokens a send attaches: the cstoken over a contact's LID under the NCT salt
// (and the keeping of that salt), and the reporting token over a fixed
// selection of a message's fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/history_store.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {
namespace {

using binary::Node;
using types::JID;
using testing::LID;
using testing::PN;
using testing::Zdr;

// Service fixture whose device writes to a HistoryStore, where a test can set the salt and the LID
// map and make reads or writes fail. The client is made after the device is bound, so it starts
// out on these stores.
class TokensTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    device_->Bind(store_, store_, container_);
    MakeClient();
  }
  std::shared_ptr<testing::HistoryStore> store_ = std::make_shared<testing::HistoryStore>();
};

// Walks contacts, salts and LID lookups through generateCsToken. A token is expected only when a
// non-empty salt can be read and the JID is a LID or maps to one; each other row expects no token
// rather than an error.
TEST_F(TokensTest, CsTokens) {
  const std::string salt = "nct-salt-bytes";
  // The expected token is computed here independently: HMAC-SHA256 keyed with the salt over the
  // LID's text without a device. LID("55", 7) and PN("31") mapped to LID("55", 9) must both end in
  // this same value.
  const std::string ofLID55 = platform::crypto::HmacSha256(salt, "55@lid");
  const struct {
    std::string name;
    JID jid;
    std::optional<std::string> salt;
    std::map<JID, JID> lids;
    std::optional<std::string> want;
    // Rows that leave these out get false. The row for the failed LID lookup has to spell out
    // `false, true`, as the values are positional.
    bool failSalt = false, failLID = false;
  } cases[] = {
      {"a LID contact", LID("55"), salt, {}, ofLID55},
      {"a LID device is taken without its device", LID("55", 7), salt, {}, ofLID55},
      {"no stored salt", LID("55"), std::nullopt, {}, std::nullopt},
      {"an empty salt", LID("55"), "", {}, std::nullopt},
      {"an unreadable salt", LID("55"), salt, {}, std::nullopt, true},
      {"a phone number with a known LID: the LID's token", PN("31"), salt, {{PN("31"), LID("55")}}, ofLID55},
      {"a phone-number device", PN("31", 4), salt, {{PN("31"), LID("55", 9)}}, ofLID55},
      {"a phone number without a known LID", PN("31"), salt, {}, std::nullopt},
      {"a failed LID lookup", PN("31"), salt, {{PN("31"), LID("55")}}, std::nullopt, false, true},
      {"a lookup that gives no LID address", PN("31"), salt, {{PN("31"), PN("32")}}, std::nullopt},
      {"a Zedadorad contact", Zdr("55"), salt, {}, std::nullopt},
      {"a group", JID{"120-1", 0, 0, 0, std::string(types::GroupServer)}, salt, {}, std::nullopt},
      {"a bot", JID{"867", 0, 0, 0, std::string(types::BotServer)}, salt, {}, std::nullopt},
      {"user 0", LID("0"), salt, {}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // The lock covers only the setup and is released before the client is called, so a store
      // method that takes the same mutex does not deadlock.
      std::lock_guard lock(store_->mu);
      store_->salt = tc.salt;
      store_->lidForPN = tc.lids;
    }
    store_->failSaltReads = tc.failSalt;
    store_->failLIDReads = tc.failLID;
    EXPECT_EQ(ClientTestPeer(*client_).generateCsToken(platform::Background(), tc.jid), tc.want);
  }
  // The counts cover the whole table, so they also show that rows with a missing or empty salt, or
  // without a known LID, do not log these failures.
  EXPECT_EQ(LogCount("Failed to load NCT salt for cstoken: salt is locked"), 1u);
  EXPECT_EQ(LogCount("Failed to resolve LID for cstoken JID 31@s.ombrix.net: lid map is unreadable"), 1u);
}

TEST_F(TokensTest, NCTSaltIsStoredAndCleared) {
  const auto ctx = platform::Background();
  // An empty salt changes nothing.
  ASSERT_TRUE(ClientTestPeer(*client_).storeNCTSalt(ctx, ""));
  {
    std::lock_guard lock(store_->mu);
    // The call succeeded, yet the store saw no write, so an empty salt cannot overwrite a stored
    // one.
    EXPECT_EQ(store_->saltPuts, 0);
  }
  ASSERT_TRUE(ClientTestPeer(*client_).storeNCTSalt(ctx, "salt-1"));
  EXPECT_EQ(LogCount("Stored new NCT salt"), 1u);
  // Token generation serves as the probe: it works only while a salt is stored, and gives nothing
  // again after the clearing below.
  EXPECT_TRUE(ClientTestPeer(*client_).generateCsToken(ctx, LID("5")).has_value());
  ASSERT_TRUE(ClientTestPeer(*client_).clearNCTSalt(ctx));
  EXPECT_EQ(LogCount("Clearing NCT salt"), 1u);
  EXPECT_FALSE(ClientTestPeer(*client_).generateCsToken(ctx, LID("5")).has_value());
  // Store errors come back as they are.
  store_->failSaltWrites = true;
  auto st = ClientTestPeer(*client_).storeNCTSalt(ctx, "salt-2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "salt is read-only");
  // Still one, from the first store: a refused write must not be logged as stored.
  EXPECT_EQ(LogCount("Stored new NCT salt"), 1u);
  st = ClientTestPeer(*client_).clearNCTSalt(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "salt is read-only");
}

// Protocol-buffer fields written by hand.
std::string Varint(uint64_t v) {
  std::string out;
  // Seven bits go out at a time, lowest first, with the high bit set while more follow. 300
  // becomes 0xAC 0x02: the low bits 0x2C with 0x80 added, then 300 >> 7 = 2.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  // Runs for zero too, which gives a single zero byte rather than nothing.
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Bytes(uint32_t field, std::string_view value) {
  // Wire type 2, length-delimited: Bytes(1, "hi") is 0A 02 68 69. Field numbers from 16 up need a
  // longer tag, such as 9A 02 for field 35. Nested messages are built by passing one result as the
  // value of the next.
  return Varint(uint64_t{field} << 3 | 2) + Varint(value.size()) + std::string(value);
}
// Wire type 0, a varint: Int(2, 14) is 10 0E.
std::string Int(uint32_t field, uint64_t value) { return Varint(uint64_t{field} << 3) + Varint(value); }

// Compares the filtered bytes with bytes written by hand, as generated code could not produce
// groups, cut-off values or overlong tags. In the rows, `<< 3 | 5` and `<< 3 | 1` tag fixed 4-byte
// and 8-byte values, and `| 3` and `| 4` open and close a group. A group marker empties the level
// it stands on, while a broken tail keeps the fields read before it. The cut-off value is 32 03
// 0A: three bytes announced, one present.
TEST(ReportingToken, ContentOfMessages) {
  const std::string hi = Bytes(1, "hi");
  const struct {
    std::string name;
    std::string message;
    std::string want;
  } cases[] = {
      {"a text message is kept whole", hi, hi},
      {"the context info and secret never enter", hi + Bytes(35, Bytes(3, "secret")), hi},
      {"fields are ordered by number", Bytes(6, Bytes(1, "t")) + hi, hi + Bytes(6, Bytes(1, "t"))},
      {"repeated fields are all kept", hi + Bytes(1, "again"), hi + Bytes(1, "again")},
      {"an image keeps its listed fields", Bytes(3, Bytes(1, "https://x") + Bytes(3, "cap") + Bytes(2, "image/png") + Int(25, 1)),
       Bytes(3, Bytes(2, "image/png") + Bytes(3, "cap") + Int(25, 1))},
      {"a context info without forwarding is dropped", Bytes(3, Bytes(3, "cap") + Bytes(17, Bytes(1, "stanza"))),
       Bytes(3, Bytes(3, "cap"))},
      {"a context info keeps only forwarding", Bytes(6, Bytes(1, "t") + Bytes(17, Bytes(1, "s") + Int(21, 3) + Int(22, 1))),
       Bytes(6, Bytes(1, "t") + Bytes(17, Int(21, 3) + Int(22, 1)))},
      {"a message that keeps nothing gives nothing", Bytes(3, Bytes(1, "https://x")), ""},
      {"a poll's options keep name and hash",
       Bytes(49, Bytes(1, "key") + Bytes(2, "Q?") + Bytes(3, Bytes(1, "a") + Bytes(9, "x")) + Bytes(3, Bytes(2, "h"))),
       Bytes(49, Bytes(2, "Q?") + Bytes(3, Bytes(1, "a")) + Bytes(3, Bytes(2, "h")))},
      {"a wrapped message is filtered with the message list", Bytes(37, Bytes(1, Bytes(35, "s") + hi)),
       Bytes(37, Bytes(1, hi))},
      {"a wrapper without kept content is dropped", Bytes(55, Bytes(1, Bytes(35, "s"))) + hi, hi},
      {"an edit keeps key, type, edited message and time",
       Bytes(12, Bytes(1, Bytes(3, "ID")) + Int(2, 14) + Bytes(14, hi + Bytes(2, "skd")) + Int(15, 99) + Int(3, 1)),
       Bytes(12, Bytes(1, Bytes(3, "ID")) + Int(2, 14) + Bytes(14, hi) + Int(15, 99))},
      {"field 94, unknown to the schema", Bytes(94, Bytes(1, hi)), Bytes(94, Bytes(1, hi))},
      {"a listed fixed-size field is kept raw", Bytes(3, Varint(3 << 3 | 5) + "abcd"), Bytes(3, Varint(3 << 3 | 5) + "abcd")},
      {"a listed varint is kept raw", Bytes(26, Int(13, 1) + Varint(14 << 3 | 1) + "12345678"), Bytes(26, Int(13, 1))},
      {"a group marker empties its level", hi + Varint(40 << 3 | 3), ""},
      {"a group marker inside a field drops that field", Bytes(6, Bytes(1, "t") + Varint(9 << 3 | 4)) + hi, hi},
      {"a truncated tail ends the reading", hi + "\x80", hi},
      {"a value past the end ends the reading", hi + Bytes(6, Bytes(1, "t")).substr(0, 3), hi},
      {"a tag of more than ten bytes ends the reading", hi + std::string(11, '\xff'), hi},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(getReportingToken(tc.message), tc.want);
  }
  // The same through the generated code.
  OXE2E::Message m;
  // The caption is field 3, the context info field 17 and the forwarding score field 21, so this
  // ties the hand-written numbers to the schema. The stanza ID and the message secret must drop
  // out.
  m.mutable_imagemessage()->set_caption("cap");
  m.mutable_imagemessage()->mutable_contextinfo()->set_stanzaid("s");
  m.mutable_imagemessage()->mutable_contextinfo()->set_forwardingscore(2);
  m.mutable_messagecontextinfo()->set_messagesecret("secret");
  EXPECT_EQ(getReportingToken(m.SerializeAsString()), Bytes(3, Bytes(3, "cap") + Bytes(17, Int(21, 2))));
}

TEST(ReportingToken, DeepNestingIsCut) {
  std::string nested = Bytes(1, "deep");
  // Each round wraps two levels, field 1 inside field 37, so 2000 rounds give 4000 levels. The
  // table above keeps the same wrapping when it is shallow, so the empty result comes from the
  // depth and not from the fields.
  for (int i = 0; i < 2000; ++i) nested = Bytes(37, Bytes(1, nested));
  // No crash; the levels past the limit are dropped, so nothing remains.
  EXPECT_EQ(getReportingToken(nested), "");
}

TEST_F(TokensTest, ReportingTokenNode) {
  OXE2E::Message m;
  m.set_conversation("hello");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x05'));
  const std::string encoded = m.SerializeAsString();
  // Builds the node, checks its shape and returns the token bytes. It uses EXPECT because ASSERT
  // returns void and cannot stand in a lambda that returns a string; a badly shaped node gives an
  // empty string.
  auto token = [&](const JID& sender, const JID& remote, const std::string& id) {
    Node n = getMessageReportingToken(encoded, m, sender, remote, id);
    EXPECT_EQ(n.Tag, "reporting");
    EXPECT_TRUE(n.Attrs.empty());
    const auto& children = n.GetChildren();
    EXPECT_EQ(children.size(), 1u);
    if (children.size() != 1) return std::string();
    EXPECT_EQ(children[0].Tag, "reporting_token");
    EXPECT_EQ(testing::Attr(children[0], "v"), "2");
    const auto* bytes = std::get_if<binary::Bytes>(&children[0].Content);
    EXPECT_NE(bytes, nullptr);
    return bytes ? bytes->data : std::string();
  };
  const std::string t = token(PN("1"), LID("2"), "MSG1");
  // Stops the test here if the lambda gave an empty string, since the comparisons below would mean
  // little.
  ASSERT_EQ(t.size(), 16u);
  // Derives the key apart from the node code. The recipient comes before the ID and the sender
  // after it, the reverse of the order in which `token` takes the two JIDs.
  const auto [key, unused] = generateMsgSecretKey(MsgSecretReportToken, LID("2"), "MSG1", PN("1"), std::string(32, '\x05'));
  // The HMAC runs over the filtered content, not the full encoding, and its 32 bytes are cut to
  // the first 16.
  EXPECT_EQ(t, platform::crypto::HmacSha256(key, getReportingToken(encoded)).substr(0, 16));
  // Device numbers do not matter; the sender, the recipient, the ID and the secret do.
  EXPECT_EQ(token(PN("1", 3), LID("2", 7), "MSG1"), t);
  EXPECT_NE(token(LID("2"), PN("1"), "MSG1"), t);
  EXPECT_NE(token(PN("1"), LID("2"), "MSG2"), t);
  OXE2E::Message other = m;
  other.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x06'));
  // `encoded` is the same on both sides, so the difference can come only from the secret, which is
  // read from the message object.
  EXPECT_NE(getMessageReportingToken(encoded, other, PN("1"), LID("2"), "MSG1"),
            getMessageReportingToken(encoded, m, PN("1"), LID("2"), "MSG1"));
  // The nodes above come from direct calls; this client's own option for sending them is off.
  EXPECT_FALSE(client_->options().SendReportingTokens);
}

}  // namespace
}  // namespace kolvanic
