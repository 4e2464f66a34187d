/*
 * Checks the JSON form of session and sender-key records against literal text and by round trips.
 * Records are built directly as protobuf messages, serialised and passed through the four
 * converters, so no key store takes part. The expected texts pin down key names, their order and
 * the use of null, on which stored data depends.
 */
#include "kolvanic/signal/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/signalRecords/SignalRecords.pb.h"

namespace kolvanic::signal {
namespace {

// A session record with a little of everything, in the library's form.
std::string LibrarySession() {
  SignalRecords::RecordStructure r;
  auto* s = r.mutable_currentsession();
  s->set_sessionversion(3);
  std::string identity(33, 'L');
  identity[0] = '\x05';
  s->set_localidentitypublic(identity);
  s->set_rootkey(std::string(32, 'R'));
  // Above 2147483647, the largest signed 32-bit value, so a signed conversion anywhere on the way
  // would show as a wrong number.
  s->set_localregistrationid(4000000000u);
  auto* p = s->mutable_pendingprekey();
  p->set_signedprekeyid(9);
  p->set_basekey("");  // present but empty
  auto* chain = s->add_receiverchains();
  // Sets an index but no key, so the expected JSON must contain a chain key object whose Key is
  // null.
  chain->mutable_chainkey()->set_index(2);
  auto* mk = chain->add_messagekeys();
  mk->set_index(1);
  mk->set_iv(std::string(16, 'I'));
  // Only the version is set, which makes the second state show the default of each other member.
  r.add_previoussessions()->set_sessionversion(2);
  return r.SerializeAsString();
}

TEST(SignalRecords, SessionFormKeepsPresenceAndOrder) {
  auto json = SessionJSONFromLibrary(LibrarySession());
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  // Base64 turns 33 bytes into 44 characters without padding, 32 bytes into 44 ending in one =,
  // and 16 bytes into 24 ending in ==, so the lengths chosen above cover each ending.
  EXPECT_EQ(*json,
            R"({"SessionState":{"LocalIdentityPublic":"BUxMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExM",)"
            R"("LocalRegistrationID":4000000000,"NeedsRefresh":false,"PendingKeyExchange":null,)"
            R"("PendingPreKey":{"PreKeyID":{"Value":0,"IsEmpty":true},"SignedPreKeyID":9,"BaseKey":""},)"
            R"("PreviousCounter":0,"ReceiverChains":[{"SenderRatchetKeyPublic":null,"SenderRatchetKeyPrivate":null,)"
            R"("ChainKey":{"Key":null,"Index":2},"MessageKeys":[{"CipherKey":null,"MacKey":null,)"
            R"("IV":"SUlJSUlJSUlJSUlJSUlJSQ==","Index":1}]}],"RemoteIdentityPublic":null,)"
            R"("RemoteRegistrationID":0,"RootKey":"UlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlI=",)"
            R"("SenderBaseKey":null,"SenderChain":null,"SessionVersion":3},)"
            R"("PreviousStates":[{"LocalIdentityPublic":null,"LocalRegistrationID":0,"NeedsRefresh":false,)"
            R"("PendingKeyExchange":null,"PendingPreKey":null,"PreviousCounter":0,"ReceiverChains":null,)"
            R"("RemoteIdentityPublic":null,"RemoteRegistrationID":0,"RootKey":null,"SenderBaseKey":null,)"
            R"("SenderChain":null,"SessionVersion":2}]})");
  auto back = SessionLibraryFromJSON(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Compares JSON and not library bytes, because StateIn also sets the numbers that LibrarySession
  // left unset.
  EXPECT_EQ(*SessionJSONFromLibrary(*back), *json);
}

TEST(SignalRecords, ReadingTheForm) {
  // Texts the form may come in that mean the same record, and texts it must refuse.
  const std::string empty = *SessionJSONFromLibrary("");
  EXPECT_EQ(empty, R"({"SessionState":null,"PreviousStates":null})");
  // Numbers must be JSON numbers that fit in 32 unsigned bits: 4294967296 is one more than the
  // largest, and "3" is a string.
  struct Case {
    std::string json;
    bool ok;
    std::string same;  // when ok: the JSON form it must come back as
  } cases[] = {
      {R"({"SessionState":null,"PreviousStates":[]})", true, empty},
      {R"({"PreviousStates":null,"Unknown":1})", true, empty},
      {R"({"sessionstate":{"SessionVersion":3}})", true, ""},
      {R"({"SessionState":{"RootKey":"not base64!"}})", false, ""},
      {R"({"SessionState":{"SessionVersion":"3"}})", false, ""},
      {R"({"SessionState":{"LocalRegistrationID":-1}})", false, ""},
      {R"({"SessionState":{"LocalRegistrationID":4294967296}})", false, ""},
      {R"({"SessionState":[]})", false, ""},
      {R"({"SessionState":)", false, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    auto lib = SessionLibraryFromJSON(c.json);
    EXPECT_EQ(lib.has_value(), c.ok) << c.json;
    // An empty same means that only acceptance is checked here; the lower-case key gets its own
    // check after the loop.
    if (lib && !c.same.empty()) {
      EXPECT_EQ(*SessionJSONFromLibrary(*lib), c.same) << c.json;
    }
  }
  EXPECT_THAT(*SessionJSONFromLibrary(*SessionLibraryFromJSON(R"({"sessionstate":{"SessionVersion":3}})")),
              ::testing::HasSubstr(R"("SessionVersion":3})"));
  // Each 0xff byte says that another follows, so the first protobuf tag never ends and parsing
  // fails.
  EXPECT_FALSE(SessionJSONFromLibrary("\xff\xff\xff").has_value());
}

TEST(SignalRecords, SenderKeyMessageKeysComeFromTheirSeed) {
  SignalRecords::SenderKeyRecordStructure r;
  auto* s = r.add_senderkeystates();
  s->set_senderkeyid(77);
  auto* k = s->add_sendermessagekeys();
  k->set_iteration(5);
  k->set_seed(std::string(32, 'S'));
  auto json = SenderKeyJSONFromLibrary(r.SerializeAsString());
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  EXPECT_THAT(*json, ::testing::StartsWith(R"({"SenderKeyStates":[{"Keys":[{"Iteration":5,"IV":")"));
  EXPECT_THAT(*json, ::testing::EndsWith(
                         R"("Seed":"U1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1M="}],"KeyID":77,)"
                         R"("SenderChainKey":null,"SigningKeyPrivate":null,"SigningKeyPublic":null}]})"));
  // IV and cipher key are derived again from the seed, whatever the text says.
  std::string edited = *json;
  // The searched text is 6 characters long, so the change hits the first four characters of the
  // value and leaves valid Base64.
  edited.replace(edited.find(R"("IV":")") + 6, 4, "AAAA");
  EXPECT_EQ(*SenderKeyJSONFromLibrary(*SenderKeyLibraryFromJSON(edited)), *json);
  // Bytes can be compared here because the record sets just the fields that SenderStateIn writes
  // back.
  EXPECT_EQ(*SenderKeyLibraryFromJSON(*json), r.SerializeAsString());
  EXPECT_EQ(*SenderKeyJSONFromLibrary(""), R"({"SenderKeyStates":null})");
}

}  // namespace
}  // namespace kolvanic::signal
