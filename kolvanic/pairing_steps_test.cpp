// The link-code and passkey pairing steps on the test service, each against
// a test primary device that derives the same keys on its side: the link
// code's key bundle and pairing secret, the passkey handoff keys, the
// continuation's encryption key and confirmation code; and the notifications
// that are refused, with what they leave unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kolvanic/proto/oxCompanionReg/OXCompanionReg.pb.h"
#include "kolvanic/testing/pairing_fixture.h"
#include "platform/crypto/base64.h"
#include "platform/text/base32.h"

namespace kolvanic {
namespace {

using namespace testing::pairing;
using testing::Attr;
using testing::PN;
using testing::notification::Leaf;
using testing::notification::Notification;
using ::testing::HasSubstr;

// A copy of its own, so that a change to the alphabet in the code under test makes the codes
// differ here.
constexpr std::string_view kCodeAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";

// Derives 32 bytes. An empty salt equals no salt in HKDF, as HMAC pads its key with zeros, so this
// matches code that passes no salt. A failure is recorded and an empty string returned, which lets
// the test run on to its other checks.
std::string Hkdf(std::string_view secret, std::string_view salt, std::string_view info) {
  auto out = platform::crypto::HkdfSha256(secret, salt, info, 32);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}
// X25519 gives the same value from either side's private key and the other's public key. The
// primary's side can thus be computed here without the secret the client derived.
std::string Shared(std::string_view priv, std::string_view pub) {
  auto out = platform::crypto::X25519SharedSecret(priv, pub);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}
Node Bytes(std::string tag, std::string data) { return Node{std::move(tag), {}, binary::Bytes{std::move(data)}}; }

// An answer of type error to a query.
Node ErrorAnswer(const Node& query, const std::string& code, const std::string& text) {
  // Starts from the empty result so that the answer still belongs to the query, then overwrites
  // the type. Code "500" with its text later shows up in the client's error as "info query
  // returned status 500: internal-server-error".
  Node answer = testing::EmptyResult(query);
  answer.Attrs["type"] = std::string("error");
  answer.Content = std::vector<Node>{Node{"error", {{"code", code}, {"text", text}}, {}}};
  return answer;
}

// --- Link code ---

constexpr std::string_view kLinkingCode = "ABCD1234";
constexpr std::string_view kLinkRef = "link-ref-1";

// The primary's side of a link-code pairing: its ephemeral key wrapped under
// the code, and, from the companion's answer, the pairing secret.
struct LinkPrimary {
  // Both pairs are made anew with each LinkPrimary: the ephemeral one protects the exchange, and
  // the identity one adds a second shared secret to the pairing secret.
  std::shared_ptr<util::keys::KeyPair> ephemeral = util::keys::NewKeyPair();
  std::shared_ptr<util::keys::KeyPair> identity = util::keys::NewKeyPair();

  // Salt, IV and the encrypted ephemeral key, then `extra` bytes.
  std::string Wrapped(size_t extra = 0) const {
    // The fixed salt and IV take 32 and 16 bytes. CTR keeps the length of the 32-byte key, so the
    // whole comes to 80 bytes before any extra ones.
    const std::string salt(32, 's');
    const std::string iv(16, 'i');
    // The iteration count is 131072. It has to equal the client's, as a different count gives
    // another key; CTR has no tag to report that, and the client would only recover a wrong public
    // key.
    auto key = platform::crypto::Pbkdf2Sha256(kLinkingCode, salt, 1 << 17, 32);
    auto sealed = platform::crypto::CtrXor(key.value(), iv, ephemeral->Pub);
    return salt + iv + sealed.value() + std::string(extra, 'x');
  }
  // The pairing secret from the companion's wrapped bundle, checking that the
  // bundle holds the companion's key and this device's key.
  std::string AdvSecret(const std::string& wrappedBundle, const util::keys::KeyPair& companionEphemeral,
                        const std::string& companionIdentity) const {
    // The salt takes 32 bytes and the GCM nonce 12. A shorter bundle would make the substr calls
    // below throw instead of failing the caller's comparison.
    if (wrappedBundle.size() < 44) return "";
    const std::string shared = Shared(ephemeral->Priv, companionEphemeral.Pub);
    const std::string key = Hkdf(shared, wrappedBundle.substr(0, 32), "link_code_pairing_key_bundle_encryption_key");
    // What follows byte 44 is the ciphertext with its tag, so an altered bundle or a wrong key
    // fails to open. The plain text is three fields of 32 bytes: the companion's identity key, the
    // primary's identity key, and bytes that go into the secret.
    auto bundle = platform::crypto::GcmOpen(key, wrappedBundle.substr(32, 12), wrappedBundle.substr(44));
    if (!bundle || bundle->size() != 96) return "";
    EXPECT_EQ(bundle->substr(0, 32), companionIdentity);
    EXPECT_EQ(bundle->substr(32, 32), identity->Pub);
    const std::string identityShared = Shared(identity->Priv, companionIdentity);
    // The order counts: the ephemeral shared secret, the identity shared secret, then the bundle's
    // last 32 bytes, 96 bytes in all. Swapping two parts would give a different secret on each
    // device.
    return Hkdf(shared + identityShared + bundle->substr(64), "", "adv_secret");
  }
};

// Uses the same name for the notification's type and for the child that wraps the fields. Passing
// attrs lets a test replace the sender.
Node CodePairNotification(const std::string& id, std::vector<Node> children, binary::AttrMap attrs = {}) {
  return Notification(id, "link_code_companion_reg", std::move(attrs),
                      {Node{"link_code_companion_reg", {}, std::move(children)}});
}

class LinkCodeTest : public PairingTest {
 public:
  // Puts the outcome of the first step straight into the cache, so the tests need not request a
  // link code. It acts on the current client and so must come after Fresh in tests that call it.
  void Pend() {
    ClientTestPeer(*client_).phoneLinkingCache().store(std::make_shared<const PhoneLinkingCache>(
        PhoneLinkingCache{PN("15550001111"), *companion, std::string(kLinkingCode), std::string(kLinkRef)}));
  }
  // Answers every "md" query with an empty result (or an error).
  void AnswerMD(bool fail = false) {
    // Captures the flag by value, because the handler runs after this method has returned. Queries
    // of other namespaces get an empty list of answers.
    service_.OnQuery([fail](const Node& q) -> std::vector<Node> {
      if (Attr(q, "xmlns") != "md") return {};
      return {fail ? ErrorAnswer(q, "500", "internal-server-error") : testing::EmptyResult(q)};
    });
  }
  // The client gets a copy of this pair through Pend. The test keeps it because the primary needs
  // its public half to open the bundle.
  std::shared_ptr<util::keys::KeyPair> companion = util::keys::NewKeyPair();
};

// Plays the second step against a primary that derives the pairing secret by itself, then compares
// its result with the device's stored one. Two rounds run, with wrapped keys of 80 and 96 bytes.
TEST_F(LinkCodeTest, CompanionFinishGivesBothDevicesTheSamePairingSecret) {
  // Bytes after the 80 of the wrapped key are ignored.
  for (const size_t extra : {size_t{0}, size_t{16}}) {
    SCOPED_TRACE(extra);
    Fresh();
    AnswerMD();
    ConnectAndLogIn();
    // Makes sure the flag starts out true; otherwise the check further down that it was cleared
    // would prove nothing.
    ASSERT_TRUE(ClientTestPeer(*client_).paired());
    Pend();
    const LinkPrimary primary;
    const std::string before = device_->AdvSecretKey();
    Send(CodePairNotification("lc-1", {Bytes("link_code_pairing_ref", std::string(kLinkRef)),
                                       Bytes("link_code_pairing_wrapped_primary_ephemeral_pub", primary.Wrapped(extra)),
                                       Bytes("primary_identity_pub", primary.identity->Pub)}));
    ASSERT_TRUE(testkit::WaitUntil([&] { return !Queries("md").empty(); }, "the companion_finish request"));
    const Node q = Queries("md").front();
    EXPECT_EQ(Attr(q, "type"), "set");
    EXPECT_EQ(Attr(q, "to"), types::ServiceJID.String());
    const Node reg = q.GetChildByTag("link_code_companion_reg");
    EXPECT_EQ(Attr(reg, "jid"), PN("15550001111").String());
    EXPECT_EQ(Attr(reg, "stage"), "companion_finish");
    // The children are checked by position, so a change of their order in the request fails here
    // even when their contents are right.
    const auto children = reg.GetChildren();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].Tag, "link_code_pairing_wrapped_key_bundle");
    EXPECT_EQ(children[1].Tag, "companion_identity_public");
    EXPECT_EQ(children[2].Tag, "link_code_pairing_ref");
    const auto bytesOf = [](const Node& n) { return std::get<binary::Bytes>(n.Content).data; };
    EXPECT_EQ(bytesOf(children[1]), device_->IdentityKey->Pub);
    EXPECT_EQ(bytesOf(children[2]), kLinkRef);
    const std::string wrappedBundle = bytesOf(children[0]);
    // Adds up to 156 bytes: the salt, the GCM nonce, the three 32-byte fields and the GCM tag.
    EXPECT_EQ(wrappedBundle.size(), 32u + 12 + 96 + 16);

    // The request is sent after the secret is set.
    const std::string secret = primary.AdvSecret(wrappedBundle, *companion, device_->IdentityKey->Pub);
    // AdvSecret returns an empty string when the bundle cannot be opened, so the size check tells
    // that case apart from two devices that derived different secrets.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(device_->AdvSecretKey(), secret);
    EXPECT_NE(device_->AdvSecretKey(), before);
    EXPECT_FALSE(ClientTestPeer(*client_).paired());
    // The pending pairing stays, and nothing failed once the answer is in (a query still
    // waiting when the next row replaces the client would fail there and be logged).
    ASSERT_TRUE(testkit::WaitUntil([&] { return ClientTestPeer(*client_).AwaitedResponses().empty(); }, "the answer"));
    EXPECT_TRUE(ClientTestPeer(*client_).phoneLinkingCache().load());
    EXPECT_EQ(LogCount("Failed to handle code pair notification"), 0u);
    // Neither the key bundle nor the secret reaches the log.
    EXPECT_EQ(LogCount(platform::crypto::Base64Encode(secret)), 0u);
  }
}

// Each row breaks one thing in an otherwise valid exchange and expects the logged reason, an
// unchanged secret and no query. The good nodes are built once and shared by the rows.
TEST_F(LinkCodeTest, RefusedNotificationsLeaveTheSecret) {
  const LinkPrimary primary;
  const Node ref = Bytes("link_code_pairing_ref", std::string(kLinkRef));
  const Node wrapped = Bytes("link_code_pairing_wrapped_primary_ephemeral_pub", primary.Wrapped());
  const Node identity = Bytes("primary_identity_pub", primary.identity->Pub);
  struct Row {
    const char* name;
    bool pending;
    Node node;
    const char* error;  // in the logged failure
    // Shows how far the step got. It stays true when there is no pending pairing or no
    // registration child, and is false from the reference check on, as the client drops the flag
    // before comparing references.
    bool pairedAfter;
    bool answerFails = false;
  };
  const std::vector<Row> rows = {
      {"no pending pairing", false, CodePairNotification("n1", {ref, wrapped, identity}),
       "received code pair notification without a pending pairing", true},
      {"no registration child", true, Notification("n2", "link_code_companion_reg", {}, {Leaf("other")}),
       R"(missing \u003clink_code_companion_reg\u003e element in notification)", true},
      {"another reference", true,
       CodePairNotification("n3", {Bytes("link_code_pairing_ref", "link-ref-2"), wrapped, identity}),
       "pairing ref mismatch in code pair notification", false},
      {"reference without bytes", true,
       CodePairNotification("n4", {Leaf("link_code_pairing_ref"), wrapped, identity}),
       "pairing ref mismatch in code pair notification", false},
      {"wrapped key of 79 bytes", true,
       CodePairNotification("n5", {ref, Bytes("link_code_pairing_wrapped_primary_ephemeral_pub",
                                               primary.Wrapped().substr(0, 79)),
                                   identity}),
       "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79", false},
      {"no wrapped key", true, CodePairNotification("n6", {ref, identity}),
       R"(missing \u003clink_code_pairing_wrapped_primary_ephemeral_pub\u003e element in notification)", false},
      {"no primary identity", true, CodePairNotification("n7", {ref, wrapped}),
       R"(missing \u003cprimary_identity_pub\u003e element in notification)", false},
      {"primary identity of 31 bytes", true,
       CodePairNotification("n8", {ref, wrapped, Bytes("primary_identity_pub", primary.identity->Pub.substr(0, 31))}),
       "failed to compute identity shared key", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    AnswerMD();
    ConnectAndLogIn();
    if (row.pending) Pend();
    // Read after Fresh, as the secret to compare with is that of the device now in use.
    const std::string before = device_->AdvSecretKey();
    // The log is kept over the rows: wait for one more record of this failure.
    const std::string failure = std::string("Failed to handle code pair notification: ") + row.error;
    // Two rows expect the same mismatch text. Without the count, the second would be satisfied by
    // the record the first one left.
    const size_t failures = LogCount(failure);
    Send(row.node);
    ASSERT_TRUE(WaitForLog(failure, failures + 1));
    EXPECT_EQ(ClientTestPeer(*client_).paired(), row.pairedAfter);
    EXPECT_EQ(device_->AdvSecretKey(), before);
    EXPECT_TRUE(Queries("md").empty());
  }
}

// The notification is complete and matches the pending pairing, so the sender alone decides that
// it is refused.
TEST_F(LinkCodeTest, OnlyTheServerMovesAPairingOn) {
  const LinkPrimary primary;
  AnswerMD();
  ConnectAndLogIn();
  Pend();
  const std::string before = device_->AdvSecretKey();
  Send(CodePairNotification("from-contact",
                            {Bytes("link_code_pairing_ref", std::string(kLinkRef)),
                             Bytes("link_code_pairing_wrapped_primary_ephemeral_pub", primary.Wrapped()),
                             Bytes("primary_identity_pub", primary.identity->Pub)},
                            {{"from", PN("5553")}}));
  // Waiting for the warning proves that the notification was handled. Without it the checks below
  // could pass merely because nothing had happened yet.
  ASSERT_TRUE(WaitForLog("Ignoring code pair notification from non-server JID 5553@s.ombrix.net"));
  EXPECT_TRUE(ClientTestPeer(*client_).paired());
  EXPECT_EQ(device_->AdvSecretKey(), before);
  EXPECT_TRUE(Queries("md").empty());
  // Tells being ignored from being tried and failing: a foreign sender must be turned away before
  // the pairing step runs.
  EXPECT_EQ(LogCount("Failed to handle code pair notification"), 0u);
}

// Everything up to the query is valid here, so the failure can only come from the server's answer.
// The query's error is logged without a further prefix of its own.
TEST_F(LinkCodeTest, RefusedCompanionFinishIsLogged) {
  const LinkPrimary primary;
  AnswerMD(/*fail=*/true);
  ConnectAndLogIn();
  Pend();
  Send(CodePairNotification("refused", {Bytes("link_code_pairing_ref", std::string(kLinkRef)),
                                        Bytes("link_code_pairing_wrapped_primary_ephemeral_pub", primary.Wrapped()),
                                        Bytes("primary_identity_pub", primary.identity->Pub)}));
  EXPECT_TRUE(WaitForLog(
      "Failed to handle code pair notification: info query returned status 500: internal-server-error"));
}

// --- Passkey ---

constexpr std::string_view kOptionsJSON =
    R"({"challenge":"Y2hhbGxlbmdl","timeout":60000,"rpId":"ombrix.com",)"
    R"("allowCredentials":[{"id":"Y3JlZA","type":"public-key","transports":["internal","hybrid"]}],)"
    R"("userVerification":"preferred","extensions":{"appid":"x"}})";

// The decoded form of kOptionsJSON. The id "Y3JlZA" is "cred" without the two padding signs, which
// covers unpadded input, and the extensions are compared as text, so their spacing counts too.
types::WebAuthnPublicKey WantedOptions() {
  types::WebAuthnPublicKey want;
  want.Challenge = "challenge";
  want.Timeout = 60000;
  want.RelyingPartID = "ombrix.com";
  want.AllowCredentials = {{"cred", "public-key", {"internal", "hybrid"}}};
  want.UserVerification = "preferred";
  want.Extensions = R"({"appid":"x"})";
  return want;
}

Node Prologue(const std::string& id, std::vector<Node> children, binary::AttrMap attrs = {}) {
  return Notification(id, "passkey_prologue_request", std::move(attrs), std::move(children));
}
Node Options(std::string_view json) { return Bytes("passkey_request_options", std::string(json)); }

// Sends two prologues in a row to show that each handoff key comes from the secret in force just
// before it, not from the new one and not from the first one again.
TEST_F(PairingTest, PasskeyProloguesChainTheirHandoffKeys) {
  ConnectAndLogIn();
  // Must be read before the first prologue is sent, because the device no longer holds this value
  // afterwards.
  const std::string first = device_->AdvSecretKey();
  Send(Prologue("pp-1", {Options(kOptionsJSON)}));
  ASSERT_TRUE(WaitFor<events::PairPasskeyRequest>());
  EXPECT_EQ(Of<events::PairPasskeyRequest>().front().PublicKey, WantedOptions());
  const auto handoff1 = ClientTestPeer(*client_).passkeyHandoffKey().load();
  ASSERT_TRUE(handoff1);
  EXPECT_EQ(handoff1->hmac, Hkdf(first, "", "tartlet-passkey-handoff-v1"));
  // An exact comparison works because the client takes its time from the fixture's clock, which
  // the test does not move on.
  EXPECT_EQ(handoff1->ts, clock_->Now());
  const std::string second = device_->AdvSecretKey();
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(second, first);

  Send(Prologue("pp-2", {Options(kOptionsJSON)}));
  // Events add up over the test, so the second prologue is awaited as the second event; waiting
  // for one would return at once.
  ASSERT_TRUE(WaitFor<events::PairPasskeyRequest>(2));
  const auto handoff2 = ClientTestPeer(*client_).passkeyHandoffKey().load();
  ASSERT_TRUE(handoff2);
  EXPECT_EQ(handoff2->hmac, Hkdf(second, "", "tartlet-passkey-handoff-v1"));
  EXPECT_NE(device_->AdvSecretKey(), second);
  EXPECT_TRUE(Of<events::PairPasskeyError>().empty());
  // The options are no log's business.
  EXPECT_EQ(LogCount("Y2hhbGxlbmdl"), 0u);
}

// The options are valid, so a client that skipped the sender check would replace the secret and
// ask the user.
TEST_F(PairingTest, PasskeyPrologueFromAnotherSenderChangesNothing) {
  ConnectAndLogIn();
  const std::string before = device_->AdvSecretKey();
  Send(Prologue("pp-contact", {Options(kOptionsJSON)}, {{"from", PN("5554")}}));
  ASSERT_TRUE(WaitForLog("Ignoring passkey notification from non-server JID 5554@s.ombrix.net"));
  EXPECT_EQ(device_->AdvSecretKey(), before);
  EXPECT_FALSE(ClientTestPeer(*client_).passkeyHandoffKey().load());
  EXPECT_TRUE(Of<events::PairPasskeyRequest>().empty());
  EXPECT_TRUE(Of<events::PairPasskeyError>().empty());
  // The sender is checked before parsing, so a foreign prologue does not set off the fallback
  // query either.
  EXPECT_TRUE(Queries("md").empty());
}

// Covers the fallback: when the pushed options cannot be read, the client asks once, and the
// secret changes only if that answer is usable.
TEST_F(PairingTest, UnreadablePrologueAsksTheServerForTheOptions) {
  struct Row {
    const char* name;
    std::vector<Node> children;
    bool serverAnswers;                 // else the options query fails too
    std::vector<std::string> errorHas;  // texts of the error event
  };
  // The last row is valid JSON whose challenge is not base64url, so it fails in decoding the field
  // rather than in parsing. Its expected text ends after the prefix, which leaves the decoder's
  // own wording open.
  const std::vector<Row> rows = {
      {"no options child", {Leaf("other")}, true, {}},
      {"options that are not JSON", {Options("{not json")}, true, {}},
      {"options that are not bytes", {Node{"passkey_request_options", {}, std::vector<Node>{Leaf("x")}}}, true, {}},
      {"both fail",
       {Leaf("other")},
       false,
       {"failed to parse passkey notification: missing <passkey_request_options> element in passkey notification",
        "(fetching key also failed: info query returned status 404: item-not-found)"}},
      {"both fail with bad JSON",
       {Options(R"({"challenge":"***"})")},
       false,
       {"failed to parse passkey notification: failed to unmarshal <passkey_request_options> content: ",
        "(fetching key also failed: info query returned status 404: item-not-found)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    // Copies the flag, as the handler must not depend on the loop's row. The good answer carries
    // the options as a direct child, the same shape as a notification.
    service_.OnQuery([answers = row.serverAnswers](const Node& q) -> std::vector<Node> {
      if (Attr(q, "xmlns") != "md" || Attr(q, "type") != "get") return {};
      if (!answers) return {ErrorAnswer(q, "404", "item-not-found")};
      Node answer = testing::EmptyResult(q);
      answer.Content = std::vector<Node>{Options(kOptionsJSON)};
      return {answer};
    });
    ConnectAndLogIn();
    const std::string before = device_->AdvSecretKey();
    // The log is shared by the rows, so success is measured as one record more than before.
    const size_t fetched = LogCount("Successfully fetched passkey options after failing to parse notification");
    Send(Prologue("pp-bad", row.children));
    if (row.serverAnswers) {
      ASSERT_TRUE(WaitFor<events::PairPasskeyRequest>());
      EXPECT_EQ(Of<events::PairPasskeyRequest>().front().PublicKey, WantedOptions());
      EXPECT_NE(device_->AdvSecretKey(), before);
      EXPECT_TRUE(Of<events::PairPasskeyError>().empty());
      EXPECT_EQ(LogCount("Successfully fetched passkey options after failing to parse notification"), fetched + 1);
    } else {
      ASSERT_TRUE(WaitFor<events::PairPasskeyError>());
      const auto ev = Of<events::PairPasskeyError>().front();
      // Marks the error as one of the prologue; the continuation tests expect true here.
      EXPECT_FALSE(ev.Continuation);
      for (const auto& text : row.errorHas) EXPECT_THAT(ev.Error.Text(), HasSubstr(text));
      EXPECT_EQ(device_->AdvSecretKey(), before);
      EXPECT_FALSE(ClientTestPeer(*client_).passkeyHandoffKey().load());
      EXPECT_TRUE(Of<events::PairPasskeyRequest>().empty());
    }
    // Holds in every row: a failed fetch is not repeated, and a successful one needs no second
    // query.
    ASSERT_EQ(Queries("md").size(), 1u);
    const Node q = Queries("md").front();
    EXPECT_EQ(Attr(q, "to"), types::ServiceJID.String());
    EXPECT_TRUE(q.GetOptionalChildByTag("passkey_request_options").second);
  }
}

// The primary's side of a passkey continuation.
struct PasskeyPrimary {
  std::shared_ptr<util::keys::KeyPair> ephemeral = util::keys::NewKeyPair();
  std::string nonce = platform::crypto::RandomBytes(32).value();

  // Leaving out pub or n sends the primary's own valid value, so a test names just the part it
  // wants to break. The record is serialized as it is, without a length check, which lets wrong
  // sizes reach the client.
  Node Continuation(const std::string& id, std::string pub = "", std::string n = "") const {
    OXCompanionReg::PrimaryEphemeralIdentity identity;
    identity.set_publickey(pub.empty() ? ephemeral->Pub : pub);
    identity.set_nonce(n.empty() ? nonce : n);
    return Notification(id, "crsc_continuation", {},
                        {Bytes("primary_ephemeral_identity", identity.SerializeAsString())});
  }
  // The code this device shows: SHA-256 of the companion nonce and its key,
  // five bytes of it masked by its nonce, in base 32.
  std::string Code(const std::string& companionNonce) const {
    std::string bytes = platform::crypto::Sha256(companionNonce + ephemeral->Pub).substr(0, 5);
    // The XOR is done in int, hence the cast back to char. The nonce's other 27 bytes have no
    // influence on the code.
    for (size_t i = 0; i < 5; ++i) bytes[i] = static_cast<char>(bytes[i] ^ nonce[i]);
    const std::string text = platform::text::Base32Encode(bytes, kCodeAlphabet, '=');
    // Takes all that follows the first four characters. Padding or a longer encoding would thus
    // show up as a difference from the client's code.
    return text.substr(0, 4) + "-" + text.substr(4);
  }
};

class PasskeyContinuationTest : public PairingTest {
 public:
  // Returns the very record that is put in the cache, not a copy, so a test can read the
  // encryption key the client sets in it later. Like the link-code variant it works on the current
  // client.
  std::shared_ptr<PasskeyLinkingCache> Pend() {
    auto pending = std::make_shared<PasskeyLinkingCache>();
    pending->keyPair = *util::keys::NewKeyPair();
    pending->companionNonce = std::string(32, 'n');
    pending->pairingRef = "pk-ref";
    // Has the value 2, which is the number in the salt text the success test expects.
    pending->deviceType = OXCompanionReg::DeviceProps::FIREFOX;
    ClientTestPeer(*client_).passkeyLinkingCache().store(pending);
    return pending;
  }
  void AnswerMD() {
    service_.OnQuery([](const Node& q) -> std::vector<Node> {
      if (Attr(q, "xmlns") != "md") return {};
      return {testing::EmptyResult(q)};
    });
  }
};

// Runs the whole continuation and compares code and key with those the primary derives from its
// own private key. Both values of the skip flag are tried to show that it is passed on to the
// event unchanged.
TEST_F(PasskeyContinuationTest, SendsTheNonceAndShowsTheCodeThePrimaryComputes) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    Fresh();
    AnswerMD();
    // Set on the client Fresh has just made; setting it earlier would change the client that was
    // replaced.
    ClientTestPeer(*client_).passkeySkipHandoffUX() = skip;
    ConnectAndLogIn();
    const auto pending = Pend();
    const PasskeyPrimary primary;
    Send(primary.Continuation("cc-1"));
    ASSERT_TRUE(WaitFor<events::PairPasskeyConfirmation>());
    const auto ev = Of<events::PairPasskeyConfirmation>().front();
    EXPECT_EQ(ev.Code, primary.Code(pending->companionNonce));
    EXPECT_EQ(ev.SkipHandoffUX, skip);
    // Both sides hold the same encryption key.
    EXPECT_EQ(pending->encryptionKey(), Hkdf(Shared(primary.ephemeral->Priv, pending->keyPair.Pub),
                                             "Companion Pairing 2 with ref pk-ref", "Pairing Information Encryption Key"));
    const auto sent = Queries("md");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Attr(sent.front(), "type"), "set");
    EXPECT_EQ(std::get<binary::Bytes>(sent.front().GetChildByTag("companion_nonce").Content).data,
              pending->companionNonce);
    // The record is still cached after success, and it is the same object, so the key stays
    // reachable for what follows.
    EXPECT_EQ(ClientTestPeer(*client_).passkeyLinkingCache().load(), pending);
    EXPECT_TRUE(Of<events::PairPasskeyError>().empty());
  }
}

// Each row must end in an error event before the nonce is sent. Lengths are tried on both sides of
// 32, since a check for a minimum alone would let the longer ones through.
TEST_F(PasskeyContinuationTest, MalformedContinuationsAreReportedAndSendNothing) {
  const PasskeyPrimary primary;
  struct Row {
    const char* name;
    bool pending;
    Node node;
    const char* error;
  };
  // The first row has a valid identity but nothing pending, and the cache is checked before the
  // notification is read. The bytes "\xff\xff" are no record because both announce a further byte
  // that never comes.
  const std::vector<Row> rows = {
      {"no linking cache", false, primary.Continuation("c1"),
       "received passkey continuation notification without a linking cache"},
      {"key of 31 bytes", true, primary.Continuation("c2", primary.ephemeral->Pub.substr(0, 31)),
       "unexpected public key length 31 primary ephemeral identity"},
      {"key of 33 bytes", true, primary.Continuation("c3", primary.ephemeral->Pub + "x"),
       "unexpected public key length 33 primary ephemeral identity"},
      {"nonce of 31 bytes", true, primary.Continuation("c4", "", primary.nonce.substr(0, 31)),
       "unexpected nonce length 31 primary ephemeral identity"},
      {"nonce of 64 bytes", true, primary.Continuation("c5", "", primary.nonce + primary.nonce),
       "unexpected nonce length 64 primary ephemeral identity"},
      {"no identity", true, Notification("c6", "crsc_continuation", {}, {Leaf("other")}),
       "missing <primary_ephemeral_identity> element in passkey continuation notification"},
      {"identity that is not bytes", true,
       Notification("c7", "crsc_continuation", {}, {Node{"primary_ephemeral_identity", {}, std::vector<Node>{Leaf("x")}}}),
       "unexpected content type []binary.Node for <primary_ephemeral_identity> node"},
      {"identity that is not a record", true,
       Notification("c8", "crsc_continuation", {}, {Bytes("primary_ephemeral_identity", "\xff\xff")}),
       "failed to unmarshal primary ephemeral identity: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    AnswerMD();
    ConnectAndLogIn();
    std::shared_ptr<PasskeyLinkingCache> pending;
    if (row.pending) pending = Pend();
    Send(row.node);
    ASSERT_TRUE(WaitFor<events::PairPasskeyError>());
    const auto ev = Of<events::PairPasskeyError>().front();
    EXPECT_TRUE(ev.Continuation);
    EXPECT_THAT(ev.Error.Text(), HasSubstr(row.error));
    // Only rows with a pending record reach the parser, so only they carry its prefix; in the
    // other row there is no record to inspect.
    if (row.pending) {
      EXPECT_THAT(ev.Error.Text(), HasSubstr("failed to parse passkey continuation notification: "));
      EXPECT_EQ(pending->encryptionKey(), "");
    }
    EXPECT_TRUE(Queries("md").empty());
    EXPECT_TRUE(Of<events::PairPasskeyConfirmation>().empty());
  }
}

// Changes nothing but the sender of a valid continuation. It is ignored with a warning, and no
// error event is raised, so a contact cannot make the pairing look failed to the user.
TEST_F(PasskeyContinuationTest, ContinuationFromAnotherSenderIsIgnored) {
  AnswerMD();
  ConnectAndLogIn();
  const auto pending = Pend();
  const PasskeyPrimary primary;
  Node n = primary.Continuation("cc-contact");
  // Overwrites the sender that the notification helper had filled in.
  n.Attrs["from"] = PN("5555");
  Send(n);
  ASSERT_TRUE(WaitForLog("Ignoring passkey continuation notification from non-server JID 5555@s.ombrix.net"));
  EXPECT_TRUE(Queries("md").empty());
  EXPECT_EQ(pending->encryptionKey(), "");
  EXPECT_TRUE(Of<events::PairPasskeyConfirmation>().empty());
  EXPECT_TRUE(Of<events::PairPasskeyError>().empty());
}

// Valid up to the query, which the server refuses. The event must carry the server's status and
// text behind the step's own prefix.
TEST_F(PasskeyContinuationTest, RefusedNonceIsReported) {
  service_.OnQuery([](const Node& q) -> std::vector<Node> {
    if (Attr(q, "xmlns") != "md") return {};
    return {ErrorAnswer(q, "403", "forbidden")};
  });
  ConnectAndLogIn();
  const auto pending = Pend();
  Send(PasskeyPrimary().Continuation("cc-refused"));
  ASSERT_TRUE(WaitFor<events::PairPasskeyError>());
  EXPECT_THAT(Of<events::PairPasskeyError>().front().Error.Text(),
              HasSubstr("failed to send companion nonce: info query returned status 403: forbidden"));
  // The key is set only after the server has accepted the nonce, so a refusal leaves the record as
  // it was.
  EXPECT_EQ(pending->encryptionKey(), "");
  EXPECT_TRUE(Of<events::PairPasskeyConfirmation>().empty());
}

TEST(PasskeyConfirmationCode, FourCharactersHyphenFourFromTheAlphabet) {
  // Spells out the alphabet as ranges that skip 0, I, O and U, so padding or a symbol from the
  // usual base-32 set would not match.
  const std::regex form("^[1-9A-HJ-NP-TV-Z]{4}-[1-9A-HJ-NP-TV-Z]{4}$");
  // Random inputs spread over many code values; the two ends of the range are then forced below,
  // as chance would hardly ever reach them.
  for (int i = 0; i < 200; ++i) {
    const std::string companionNonce = platform::crypto::RandomBytes(32).value();
    const std::string key = platform::crypto::RandomBytes(32).value();
    const std::string nonce = platform::crypto::RandomBytes(32).value();
    const std::string code = passkeyConfirmationCode(companionNonce, key, nonce);
    EXPECT_TRUE(std::regex_match(code, form)) << code;
  }
  // All-zero and all-one code bytes reach both ends of the alphabet.
  const std::string digest = platform::crypto::Sha256(std::string(64, 'q')).substr(0, 5);
  EXPECT_EQ(passkeyConfirmationCode(std::string(32, 'q'), std::string(32, 'q'), digest + std::string(27, '\0')),
            "1111-1111");
  // A byte XORed with its complement gives 0xff, so all 40 bits are set and each group of five is
  // 31, shown as 'Z'.
  std::string inverse = digest;
  for (char& c : inverse) c = static_cast<char>(~c);
  EXPECT_EQ(passkeyConfirmationCode(std::string(32, 'q'), std::string(32, 'q'), inverse + std::string(27, '\0')),
            "ZZZZ-ZZZZ");
}

}  // namespace
}  // namespace kolvanic
