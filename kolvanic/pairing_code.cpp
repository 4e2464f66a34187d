// The companion's side of the second link-code pairing step: the primary's
// ephemeral key arrives encrypted under a key derived from the linking code;
// the answer is this device's key bundle, encrypted under the ephemeral
// agreement, and the new pairing secret comes from both agreements.
#include "kolvanic/pairing.h"

#include "kolvanic/pairing_flow.h"
#include "kolvanic/internals.h"
#include "kolvanic/util/hkdfutil/hkdfutil.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

using binary::Node;

namespace {

// The sum of the parts cut out below: 32 bytes of salt, a 16-byte initial counter block and the
// 32-byte encrypted key.
constexpr size_t kWrappedEphemeralSize = 80;
// 131072 rounds. The primary must use the same count, or the two sides derive different link keys.
constexpr int kLinkKeyIterations = 1 << 17;

// The bytes of a child, and whether it was there with bytes.
std::pair<std::string, bool> codePairBytes(const Node& parent, std::string_view tag) {
  // The flag separates a child with empty bytes from one that is missing or holds another kind of
  // content.
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return {"", false};
  if (auto* b = std::get_if<binary::Bytes>(&child.Content)) return {b->data, true};
  return {"", false};
}

}  // namespace

// The reference is compared first, so a notification for another pairing attempt is refused as a
// mismatch before its keys are looked at.
platform::Result<CodePairFields> parseCodePairFields(const Node& reg, std::string_view pairingRef) {
  CodePairFields out;
  out.ref = codePairBytes(reg, "link_code_pairing_ref").first;
  if (out.ref != pairingRef) return platform::Fail("pairing ref mismatch in code pair notification");
  auto [wrapped, hasWrapped] = codePairBytes(reg, "link_code_pairing_wrapped_primary_ephemeral_pub");
  if (!hasWrapped || wrapped.empty()) {
    return platform::Fail(ElementMissingError("link_code_pairing_wrapped_primary_ephemeral_pub", "notification"));
  }
  // 79 bytes fail here; longer values pass, and what follows the first 80 is not used.
  if (wrapped.size() < kWrappedEphemeralSize) {
    return platform::Fail("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: " +
                          std::to_string(wrapped.size()));
  }
  out.wrappedPrimaryEphemeralPub = std::move(wrapped);
  auto [primaryIdentity, hasIdentity] = codePairBytes(reg, "primary_identity_pub");
  if (!hasIdentity) return platform::Fail(ElementMissingError("primary_identity_pub", "notification"));
  out.primaryIdentityPub = std::move(primaryIdentity);
  return out;
}

void internal::Pairing::TryHandleCodePairNotification(const platform::Context& ctx, const Node& node) {
  // Only the server may move a pairing on: checked before anything changes.
  if (!fromServer(node)) {
    log_->Warnf("Ignoring code pair notification from non-server JID {}", senderText(node));
    return;
  }
  if (auto st = handleCodePairNotification(ctx, node); !st) {
    log_->Errorf("Failed to handle code pair notification: {}", st.error().Text());
  }
}

// Recovers the primary's ephemeral key with the linking code, seals this device's bundle under the
// ephemeral agreement, replaces the pairing secret and sends the answer. Each failure returns at
// once, and all of them before SetAdvSecretKey leave the stored secret unchanged.
platform::Status internal::Pairing::handleCodePairNotification(const platform::Context& ctx, const Node& node) {
  auto [reg, found] = node.GetOptionalChildByTag("link_code_companion_reg");
  if (!found) return platform::Fail(ElementMissingError("link_code_companion_reg", "notification"));
  // Holding the shared pointer keeps this pairing's data alive and consistent for the whole call,
  // even if the cache is given another value meanwhile.
  const std::shared_ptr<const PhoneLinkingCache> pending = phoneLinkingCache_.load();
  if (!pending) return platform::Fail("received code pair notification without a pending pairing");
  state_.SetPaired(false);
  auto fields = parseCodePairFields(reg, pending->pairingRef);
  if (!fields) return platform::Fail(fields.error());
  const std::string& wrapped = fields->wrappedPrimaryEphemeralPub;

  auto advSecretInput = platform::crypto::RandomBytes(32);
  auto bundleSalt = platform::crypto::RandomBytes(32);
  auto bundleNonce = platform::crypto::RandomBytes(12);
  if (!advSecretInput || !bundleSalt || !bundleNonce) {
    return platform::Fail("failed to draw random values for code pairing");
  }

  // The linking code is the password and the first 32 wrapped bytes are the salt.
  auto linkKey = platform::crypto::Pbkdf2Sha256(pending->linkingCode, std::string_view(wrapped).substr(0, 32),
                                                kLinkKeyIterations, 32);
  if (!linkKey) return platform::Fail(platform::Wrapf(linkKey.error(), "failed to create link cipher: %w"));
  // Bytes 32 to 47 are the counter block and 48 to 79 the encrypted key. In CTR mode encrypting
  // and decrypting are the same XOR, so this call decrypts.
  auto primaryEphemeralPub = platform::crypto::CtrXor(*linkKey, std::string_view(wrapped).substr(32, 16),
                                                      std::string_view(wrapped).substr(48, 32));
  if (!primaryEphemeralPub) {
    return platform::Fail(platform::Wrapf(primaryEphemeralPub.error(), "failed to create link cipher: %w"));
  }
  auto ephemeralShared = platform::crypto::X25519SharedSecret(pending->keyPair.Priv, *primaryEphemeralPub);
  if (!ephemeralShared) {
    return platform::Fail(platform::Wrapf(ephemeralShared.error(), "failed to compute ephemeral shared secret: %w"));
  }
  // The salt is random but travels in front of the sealed bundle, so the primary can derive the
  // same key.
  const std::string bundleKey = util::hkdfutil::SHA256(*ephemeralShared, std::string_view(*bundleSalt),
                                                       "link_code_pairing_key_bundle_encryption_key", 32);
  const std::string& ownIdentityPub = store_->IdentityKey->Pub;
  // The parts have no separators, so their order is part of the format. The random input goes
  // along because the primary needs it to compute the same pairing secret.
  const std::string bundle = ownIdentityPub + fields->primaryIdentityPub + *advSecretInput;
  auto sealed = platform::crypto::GcmSeal(bundleKey, *bundleNonce, bundle);
  if (!sealed) return platform::Fail(platform::Wrapf(sealed.error(), "failed to create key bundle GCM: %w"));
  // The salt fills bytes 0 to 31, the nonce 32 to 43, and the sealed bundle starts at 44.
  const std::string wrappedBundle = *bundleSalt + *bundleNonce + *sealed;

  auto identityShared = platform::crypto::X25519SharedSecret(store_->IdentityKey->Priv, fields->primaryIdentityPub);
  if (!identityShared) {
    return platform::Fail(platform::Wrapf(identityShared.error(), "failed to compute identity shared key: %w"));
  }
  // Mixes both agreements with the random input, in this fixed order. It is stored before the
  // request is sent, so a pair-success that comes right after is already checked against the new
  // secret.
  store_->SetAdvSecretKey(
      util::hkdfutil::SHA256(*ephemeralShared + *identityShared + *advSecretInput, std::nullopt, "adv_secret", 32));

  IQRequest q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServiceJID;
  q.Content = std::vector<Node>{Node{
      "link_code_companion_reg",
      {{"jid", pending->jid}, {"stage", std::string("companion_finish")}},
      std::vector<Node>{Node{"link_code_pairing_wrapped_key_bundle", {}, binary::Bytes{wrappedBundle}},
                        Node{"companion_identity_public", {}, binary::Bytes{ownIdentityPub}},
                        Node{"link_code_pairing_ref", {}, binary::Bytes{fields->ref}}}}};
  // Only whether the request succeeded matters; the content of the answer is not read.
  auto answer = steps_.SendIQ(ctx, std::move(q));
  if (!answer) return platform::Fail(answer.error());
  return platform::Ok();
}

}  // namespace kolvanic
