/*
 * Checks how addresses are parsed, printed, scanned and mapped to Signal names and bot numbers,
 * plus a few shared types from message.h. Several tests walk a table of inputs and expected
 * results, naming the row that failed. Expected error texts are compared whole, so rewording an
 * error in the code breaks them. Each test builds its own values, so their order does not matter.
 */
#include "kolvanic/types/jid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/types/message.h"

namespace kolvanic::types {
namespace {

using ::testing::StartsWith;

// A std::string because JID::Server is one, and a string_view does not convert to it implicitly in
// the braced values below.
const std::string kDefault(DefaultUserServer);

TEST(ParseJID, Forms) {
  struct Case {
    std::string text;
    JID want;
    std::string printed;  // String() of the result
  };
  // Some rows pin the narrowing: agent 300 - 256 = 44, device 65541 - 65536 = 5, and -1 wraps to
  // 65535. String prints the narrowed numbers, so text and printed differ there.
  const std::vector<Case> cases = {
      {"", JID{}, ""},
      {"123@", JID{"123", 0, 0, 0, ""}, ""},
      {"a@b@c", JID{"a", 0, 0, 0, "b"}, "a@b"},
      {"zdr", JID{"", 0, 0, 0, "zdr"}, "zdr"},
      {"123.1:2@zdr", JID{"123", 1, 2, 0, "zdr"}, "123.1:2@zdr"},
      {"123.1@zdr", JID{"123", 1, 0, 0, "zdr"}, "123.1:0@zdr"},
      {"123:0@zdr", JID{"123", 0, 0, 0, "zdr"}, "123@zdr"},
      {"123:7@lid", JID{"123", 0, 7, 0, "lid"}, "123:7@lid"},
      {"1.300:5@zdr", JID{"1", 44, 5, 0, "zdr"}, "1.44:5@zdr"},
      {"1:65541@zdr", JID{"1", 0, 5, 0, "zdr"}, "1:5@zdr"},
      {"1.+2:-1@zdr", JID{"1", 2, 65535, 0, "zdr"}, "1.2:65535@zdr"},
      {"status@broadcast", StatusBroadcastListJID, "status@broadcast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = ParseJID(c.text);
    ASSERT_TRUE(j) << j.error().Text();
    EXPECT_EQ(*j, c.want);
    EXPECT_EQ(j->String(), c.printed);
  }
  EXPECT_TRUE(ParseJID("123@")->IsZero());
}

TEST(ParseJID, Errors) {
  // A number missing after the colon is an error, not device 0, and a wrapped error keeps both its
  // outer and inner text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3@zdr", "unexpected number of dots in JID"},
      {"1:2:3@zdr", "unexpected number of colons in JID"},
      {"1.2:3:4@zdr", "unexpected number of colons in JID"},
      {"1.x@zdr", "failed to parse device from JID: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"1:x@zdr", "failed to parse device from JID: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"1.2:@zdr", "failed to parse device from JID: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1:99999999999999999999@zdr", "failed to parse device from JID: strconv.ParseInt: parsing "
                                     "\"99999999999999999999\": value out of range"},
  };
  for (const auto& [text, want] : cases) {
    auto j = ParseJID(text);
    ASSERT_FALSE(j) << text;
    EXPECT_EQ(j.error().Text(), want) << text;
  }
}

TEST(JID, RoundTripsThroughText) {
  // Integrator is 0 in every row, because String does not write it and the comparison would fail.
  // The rows with an empty user print as ".2:4@zdr", ":4@zdr" and the bare server name, and must
  // come back with the user still empty.
  const std::vector<JID> all = {
      {"123", 0, 0, 0, kDefault}, {"123", 3, 0, 0, kDefault}, {"123", 0, 9, 0, "lid"},
      {"", 2, 4, 0, "zdr"},       {"", 0, 4, 0, "zdr"},       {"5", 200, 65535, 0, "hosted"},
      {"", 0, 0, 0, kDefault},
  };
  for (const auto& j : all) {
    auto back = ParseJID(j.String());
    ASSERT_TRUE(back) << j.String();
    EXPECT_EQ(*back, j) << j.String();
  }
}

TEST(JID, PrintingRules) {
  EXPECT_EQ((JID{"u", 0, 0, 7, "interop"}).String(), "u@interop");  // integrator never written
  EXPECT_EQ((JID{"u", 0, 0, 0, "zdr"}).ADString(), "u.0:0@zdr");
  EXPECT_EQ((JID{"u", 1, 2, 0, "zdr"}).ADString(), "u.1:2@zdr");
  EXPECT_EQ(ServiceJID.String(), kDefault);
  EXPECT_EQ(ZeroUserJID.String(), "0@" + kDefault);
}

TEST(JID, AgentsAndSignalAddresses) {
  struct Case {
    JID j;
    uint8_t agent;
    std::string signalUser;
  };
  // RawAgent 5 and 9 sit on servers that fix the agent themselves, so they must not show in the
  // result; on "zdr" RawAgent 4 does, as "7_4".
  const std::vector<Case> cases = {
      {{"7", 0, 3, 0, "lid"}, 1, "7_1"},
      {{"7", 5, 3, 0, kDefault}, 0, "7"},
      {{"7", 0, 0, 0, "hosted"}, 128, "7_128"},
      {{"7", 9, 0, 0, "hosted.lid"}, 129, "7_129"},
      {{"7", 0, 2, 0, "zdr"}, 0, "7"},
      {{"7", 4, 2, 0, "zdr"}, 4, "7_4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.j.String());
    EXPECT_EQ(c.j.ActualAgent(), c.agent);
    EXPECT_EQ(c.j.SignalAddressUser(), c.signalUser);
    EXPECT_EQ(c.j.SignalAddress(), (SignalAddress{c.signalUser, c.j.Device}));
  }
  EXPECT_EQ((JID{"7", 0, 3, 0, "lid"}).SignalAddress().String(), "7_1:3");
  EXPECT_EQ(NewADJID("5", 1, 3), (JID{"5", 0, 3, 0, "lid"}));
  EXPECT_EQ(NewADJID("5", 128, 0), (JID{"5", 0, 0, 0, "hosted"}));
  EXPECT_EQ(NewADJID("5", 129, 0), (JID{"5", 0, 0, 0, "hosted.lid"}));
  EXPECT_EQ(NewADJID("5", 7, 2), (JID{"5", 7, 2, 0, kDefault}));
  EXPECT_EQ((JID{"5", 1, 2, 0, "lid"}).ToNonAD(), (JID{"5", 0, 0, 0, "lid"}));
}

TEST(JID, IsBotAndUserInt) {
  EXPECT_TRUE((JID{"13135551234", 0, 0, 0, kDefault}).IsBot());
  EXPECT_FALSE((JID{"13135551234", 0, 1, 0, kDefault}).IsBot());
  EXPECT_TRUE((JID{"13165550012", 0, 0, 0, kDefault}).IsBot());
  // Five digits follow the 1313555 prefix here, where exactly four are allowed.
  EXPECT_FALSE((JID{"131355512345", 0, 0, 0, kDefault}).IsBot());
  EXPECT_FALSE((JID{"13135551234", 0, 0, 0, "lid"}).IsBot());
  EXPECT_TRUE((JID{"anything", 0, 3, 0, "bot"}).IsBot());
  EXPECT_EQ((JID{"12345", 0, 0, 0, "zdr"}).UserInt(), 12345u);
  EXPECT_EQ((JID{"12a", 0, 0, 0, "zdr"}).UserInt(), 0u);
}

TEST(JID, TextAndSQLHooks) {
  JID j{"1", 0, 2, 0, "zdr"};
  EXPECT_FALSE(JID{}.Value().has_value());
  EXPECT_EQ(j.Value(), "1:2@zdr");

  // The scans below run on this one target in order: null keeps the first address, text and bytes
  // replace it, and the failing calls at the end must leave the user 8 that came from the bytes.
  JID target = j;
  ASSERT_TRUE(target.Scan(std::monostate{}));
  EXPECT_EQ(target, j);
  ASSERT_TRUE(target.Scan(std::string("9@lid")));
  EXPECT_EQ(target, (JID{"9", 0, 0, 0, "lid"}));
  ASSERT_TRUE(target.Scan(std::vector<uint8_t>{'8', '@', 'z', 'd', 'r'}));
  EXPECT_EQ(target.User, "8");
  auto bad = target.Scan(int64_t(5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported type int64 for scanning JID");
  EXPECT_FALSE(target.Scan(std::string("1.2.3@zdr")));
  EXPECT_FALSE(target.UnmarshalText("1:x@zdr"));
  EXPECT_EQ(target.User, "8");  // unchanged by failures
}

TEST(SharedTypes, SourceReceiptsNewslettersBots) {
  MessageSource same;
  same.Chat = same.Sender = {"1", 0, 0, 0, "zdr"};
  EXPECT_EQ(same.SourceString(), "1@zdr");
  MessageSource device = same;
  device.Sender.Device = 2;
  // The comparison covers the device, so the same user on device 2 is no longer the chat itself
  // and both parts are printed.
  EXPECT_EQ(device.SourceString(), "1:2@zdr in 1@zdr");

  EXPECT_EQ(ReceiptTypeDelivered.DetailedText(), "types.ReceiptTypeDelivered");
  EXPECT_EQ(ReceiptTypeReadSelf.DetailedText(), "types.ReceiptTypeReadSelf");
  // A kind that DetailedText has no name for falls through to the quoted form.
  EXPECT_EQ(ReceiptTypeRetry.DetailedText(), "types.ReceiptType(\"retry\")");
  EXPECT_EQ((ReceiptType{"a\"b"}).DetailedText(), "types.ReceiptType(\"a\\\"b\")");

  NewsletterState st;
  ASSERT_TRUE(st.UnmarshalText("ACTIVE"));
  EXPECT_EQ(st.value, "active");
  NewsletterRole role;
  // É lies outside ASCII, so lower-casing only A to Z would leave it unchanged and fail here.
  ASSERT_TRUE(role.UnmarshalText("ÉDITEUR"));
  EXPECT_EQ(role.value, "éditeur");

  // Holds only if no two generated bot addresses collide, since emplace skips a key already
  // present.
  EXPECT_EQ(botAddressCount(), 206u);
  EXPECT_FALSE(botAddress(NewJID("1", "bot")).has_value());
  // The first table entry, whose phone number 13135550000 must itself pass IsBot.
  auto phone = botAddress(NewJID("867051314767696", "bot"));
  ASSERT_TRUE(phone.has_value());
  EXPECT_TRUE(phone->IsBot());
}

}  // namespace
}  // namespace kolvanic::types
