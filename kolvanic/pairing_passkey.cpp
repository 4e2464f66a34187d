// The companion's side of a passkey pairing: the prologue hands the WebAuthn
// request options to the user and replaces the pairing secret (keeping a
// handoff key derived from the old one); the continuation answers the
// primary's ephemeral identity with the companion nonce and reports the
// confirmation code both devices show.
#include "kolvanic/pairing.h"

#include <stdexcept>

#include "kolvanic/pairing_flow.h"
#include "kolvanic/util/hkdfutil/hkdfutil.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "platform/text/base32.h"

namespace kolvanic {

using binary::Node;

namespace {

// Holds 32 symbols, one for each five-bit value, so 0 becomes '1' and 31 becomes 'Z'; the digit 0
// and the letters I, O and U do not occur. Both devices must use the same order, or equal bytes
// would show as different codes.
constexpr std::string_view kPasskeyCodeAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";

// The JSON form of the request options: byte fields as unpadded base64url.
struct passkeyCredentialJSON {
  std::string ID;
  std::string Type;
  std::vector<std::string> Transports;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &passkeyCredentialJSON::ID), Field("type", &passkeyCredentialJSON::Type),
                      Field("transports", &passkeyCredentialJSON::Transports)};
  }
};
struct passkeyOptionsJSON {
  std::string Challenge;
  int64_t Timeout = 0;
  std::string RelyingPartID;
  std::vector<passkeyCredentialJSON> AllowCredentials;
  std::string UserVerification;
  // Kept as the raw JSON text and passed on unparsed, so extensions unknown to this code reach the
  // user's handler as they came.
  platform::json::Raw Extensions;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("challenge", &passkeyOptionsJSON::Challenge),
                      Field("timeout", &passkeyOptionsJSON::Timeout),
                      Field("rpId", &passkeyOptionsJSON::RelyingPartID),
                      Field("allowCredentials", &passkeyOptionsJSON::AllowCredentials),
                      Field("userVerification", &passkeyOptionsJSON::UserVerification),
                      Field("extensions", &passkeyOptionsJSON::Extensions)};
  }
};

// Reads the JSON into the wire form first, then decodes the byte fields: "Y2hhbGxlbmdl" becomes
// the nine bytes "challenge". One undecodable credential id fails the whole result, so a caller
// never gets a shortened credential list.
platform::Result<types::WebAuthnPublicKey> decodePasskeyOptions(std::string_view json) {
  passkeyOptionsJSON wire;
  if (auto st = platform::json::Unmarshal(json, wire); !st) return platform::Fail(st.error());
  types::WebAuthnPublicKey out;
  auto challenge = platform::crypto::Base64URLDecode(wire.Challenge);
  if (!challenge) return platform::Fail(platform::Wrapf(challenge.error(), "challenge: %w"));
  out.Challenge = std::move(*challenge);
  out.Timeout = wire.Timeout;
  out.RelyingPartID = std::move(wire.RelyingPartID);
  out.UserVerification = std::move(wire.UserVerification);
  out.Extensions = std::move(wire.Extensions.text);
  for (auto& c : wire.AllowCredentials) {
    auto id = platform::crypto::Base64URLDecode(c.ID);
    if (!id) return platform::Fail(platform::Wrapf(id.error(), "credential id: %w"));
    out.AllowCredentials.push_back({std::move(*id), std::move(c.Type), std::move(c.Transports)});
  }
  return out;
}

// Fills sender before judging it, so that callers can name the refused address in their log;
// without a "from" attribute it stays as passed in. The attribute must hold a JID: a plain string
// with the same text is refused.
bool fromServer(const Node& node, std::string& sender) {
  auto it = node.Attrs.find("from");
  if (it == node.Attrs.end()) return false;
  sender = binary::ValueText(it->second);
  return std::holds_alternative<types::JID>(it->second) && std::get<types::JID>(it->second) == types::ServiceJID;
}

}  // namespace

// Serves both the pushed notification and the answer to getPasskeyRequestOptions, since both carry
// the options in the same child. An error from the query's answer therefore also speaks of a
// "passkey notification".
platform::Result<types::WebAuthnPublicKey> parsePasskeyNotification(const Node& node) {
  auto [child, found] = node.GetOptionalChildByTag("passkey_request_options");
  if (!found) return platform::Fail(ElementMissingError("passkey_request_options", "passkey notification"));
  const auto* bytes = std::get_if<binary::Bytes>(&child.Content);
  if (!bytes) {
    return platform::Fail("unexpected content type " + binary::KindName(child.Content) +
                          " for <passkey_request_options> node");
  }
  auto options = decodePasskeyOptions(bytes->data);
  if (!options) {
    return platform::Fail(platform::Wrapf(options.error(), "failed to unmarshal <passkey_request_options> content: %w"));
  }
  return options;
}

platform::Result<OXCompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const Node& node) {
  auto [child, found] = node.GetOptionalChildByTag("primary_ephemeral_identity");
  if (!found) {
    return platform::Fail(ElementMissingError("primary_ephemeral_identity", "passkey continuation notification"));
  }
  const auto* bytes = std::get_if<binary::Bytes>(&child.Content);
  if (!bytes) {
    return platform::Fail("unexpected content type " + binary::KindName(child.Content) +
                          " for <primary_ephemeral_identity> node");
  }
  OXCompanionReg::PrimaryEphemeralIdentity identity;
  if (!identity.ParseFromString(bytes->data)) {
    return platform::Fail(platform::Wrapf(platform::Error("invalid protobuf"),
                                          "failed to unmarshal primary ephemeral identity: %w"));
  }
  // The key must be a full X25519 key, and the 32-byte nonce checked next is more than the five
  // bytes the confirmation code takes from it. Checking both here stops a bad record before
  // anything is sent.
  if (identity.publickey().size() != 32) {
    return platform::Fail("unexpected public key length " + std::to_string(identity.publickey().size()) +
                          " primary ephemeral identity");
  }
  if (identity.nonce().size() != 32) {
    return platform::Fail("unexpected nonce length " + std::to_string(identity.nonce().size()) +
                          " primary ephemeral identity");
  }
  return identity;
}

// Takes five bytes of the digest because 40 bits make exactly eight base-32 characters, which
// leaves no padding and splits into four and four. The order, companion nonce before primary key,
// is part of the agreement with the primary.
std::string passkeyConfirmationCode(std::string_view companionNonce, std::string_view primaryPublicKey,
                                    std::string_view primaryNonce) {
  std::string input(companionNonce);
  input += primaryPublicKey;
  std::string code = platform::crypto::Sha256(input).substr(0, 5);
  // Masks the digest bytes with the first five bytes of the primary's nonce. The second bound
  // keeps a shorter nonce from being read past its end.
  for (size_t i = 0; i < code.size() && i < primaryNonce.size(); ++i) code[i] ^= primaryNonce[i];
  const std::string text = platform::text::Base32Encode(code, kPasskeyCodeAlphabet, '=');
  return text.substr(0, 4) + "-" + text.substr(4, 4);
}

// Gets hold of usable options before it touches any key: a refused sender or a failed fetch
// returns with the pairing secret and the handoff key as they were. Only then are the handoff key
// derived, the secret replaced and the user asked.
void internal::Pairing::HandlePasskeyNotification(const platform::Context& ctx, const Node& node) {
  std::string sender;
  if (!fromServer(node, sender)) {
    log_->Warnf("Ignoring passkey notification from non-server JID {}", sender);
    return;
  }
  auto options = parsePasskeyNotification(node);
  if (!options) {
    log_->Warnf("Failed to parse passkey notification: {}", options.error().Text());
    auto fetched = getPasskeyRequestOptions(ctx);
    if (!fetched) {
      log_->Warnf("Failed to fetch passkey options: {}", fetched.error().Text());
      // Carries both errors, as the first explains why the fetch was tried at all. The false marks
      // a failure of the prologue, not of the continuation.
      steps_.Dispatch(events::PairPasskeyError{
          platform::Error::WrapAll({options.error(), fetched.error()},
                                   "failed to parse passkey notification: %w (fetching key also failed: %w)"),
          false});
      return;
    }
    log_->Debugf("Successfully fetched passkey options after failing to parse notification");
    options = std::move(fetched);
  }
  // Must run before SetAdvSecretKey below, as it reads the secret that is about to be replaced.
  // With two prologues in a row, the second handoff key derives from the secret the first one set.
  const std::string handoff =
      util::hkdfutil::SHA256(store_->AdvSecretKey(), std::nullopt, "tartlet-passkey-handoff-v1", 32);
  passkeyHandoffKey_.store(
      std::make_shared<const PasskeyHandoffKey>(PasskeyHandoffKey{handoff, settings_().Clock->Now()}));
  auto fresh = platform::crypto::RandomBytes(32);
  if (!fresh) throw std::runtime_error("secure random source failed: " + fresh.error().Text());
  store_->SetAdvSecretKey(std::move(*fresh));
  // Dispatched last, so a handler that reacts at once already finds the new secret and the handoff
  // key in place.
  steps_.Dispatch(events::PairPasskeyRequest{std::move(*options)});
}

platform::Result<types::WebAuthnPublicKey> internal::Pairing::getPasskeyRequestOptions(const platform::Context& ctx) {
  IQRequest q;
  q.Namespace = "md";
  q.Type = "get";
  q.To = types::ServiceJID;
  q.Content = std::vector<Node>{Node{"passkey_request_options", {}, {}}};
  auto answer = steps_.SendIQ(ctx, std::move(q));
  if (!answer) return platform::Fail(answer.error());
  return parsePasskeyNotification(*answer);
}

void internal::Pairing::TryHandlePasskeyContinuationNotification(const platform::Context& ctx, const Node& node) {
  std::string sender;
  if (!fromServer(node, sender)) {
    log_->Warnf("Ignoring passkey continuation notification from non-server JID {}", sender);
    return;
  }
  if (auto st = handlePasskeyContinuationNotification(ctx, node); !st) {
    log_->Warnf("Failed to handle passkey continuation notification: {}", st.error().Text());
    steps_.Dispatch(events::PairPasskeyError{st.error(), true});
  }
}

// Holds its own reference to the pending record, so the record outlives a swap of the cache during
// the query. The cache is not cleared on success.
platform::Status internal::Pairing::handlePasskeyContinuationNotification(const platform::Context& ctx,
                                                                          const Node& node) {
  const std::shared_ptr<PasskeyLinkingCache> pending = passkeyLinkingCache_.load();
  if (!pending) return platform::Fail("received passkey continuation notification without a linking cache");
  auto primary = parsePasskeyContinuationNotification(node);
  if (!primary) {
    return platform::Fail(platform::Wrapf(primary.error(), "failed to parse passkey continuation notification: %w"));
  }
  // Computed before the query, so a key that X25519 rejects ends the step without the companion
  // nonce having been sent.
  auto shared = platform::crypto::X25519SharedSecret(pending->keyPair.Priv, primary->publickey());
  if (!shared) return platform::Fail(platform::Wrapf(shared.error(), "failed to compute shared secret: %w"));
  IQRequest q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServiceJID;
  q.Content = std::vector<Node>{Node{"companion_nonce", {}, binary::Bytes{pending->companionNonce}}};
  // Waits for the server's answer; on an error the encryption key stays unset and no code is
  // shown.
  if (auto sent = steps_.SendIQ(ctx, std::move(q)); !sent) {
    return platform::Fail(platform::Wrapf(sent.error(), "failed to send companion nonce: %w"));
  }
  // The primary must build the same text to get the same key. Device type 2 and reference "pk-ref"
  // give "Companion Pairing 2 with ref pk-ref".
  const std::string salt =
      "Companion Pairing " + std::to_string(pending->deviceType) + " with ref " + pending->pairingRef;
  // Set before the confirmation event goes out, so whoever acts on the code finds the key ready.
  pending->setEncryptionKey(
      util::hkdfutil::SHA256(*shared, std::string_view(salt), "Pairing Information Encryption Key", 32));
  steps_.Dispatch(events::PairPasskeyConfirmation{
      passkeyConfirmationCode(pending->companionNonce, primary->publickey(), primary->nonce()),
      passkeySkipHandoffUX_.load()});
  return platform::Ok();
}

}  // namespace kolvanic
