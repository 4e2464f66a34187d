// QR pairing: the server's "pair-device" request becomes QR codes for the
// user to show the primary device; its "pair-success" carries the account's
// signed identity for this device, which is checked (HMAC under the pairing
// secret, the account's signature), countersigned, stored and confirmed.
// The server may also ask for a fresh pairing secret.
#include "kolvanic/pairing.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "kolvanic/errors.h"
#include "kolvanic/pairing_flow.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

using binary::Node;
using types::JID;

namespace {

// Two-byte prefixes of the signed and HMAC'd byte strings.
constexpr std::string_view kAccountSignaturePrefix{"\x06\x00", 2};
// The second byte differs between the prefixes, so a signature made for one kind of message does
// not verify as another kind.
constexpr std::string_view kDeviceSignaturePrefix{"\x06\x01", 2};
// Goes in front of the HMAC input as well as the account's signed message when the hosted type
// applies.
constexpr std::string_view kHostedAccountPrefix{"\x06\x05", 2};

// The bytes of a child's content; empty when the child is missing or holds no bytes.
std::string pairChildBytes(const Node& parent, std::string_view tag) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return {};
  if (auto* b = std::get_if<binary::Bytes>(&child.Content)) return b->data;
  return {};
}

// A text attribute of a child; empty when either is missing or of another kind.
std::string pairChildText(const Node& parent, std::string_view tag, std::string_view attr) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return {};
  auto it = child.Attrs.find(std::string(attr));
  if (it == child.Attrs.end()) return {};
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

// A missing child, a missing attribute and an attribute that holds something other than a JID all
// come back as an empty JID, so callers cannot tell them apart.
JID pairChildJID(const Node& parent, std::string_view tag, std::string_view attr) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return {};
  auto it = child.Attrs.find(std::string(attr));
  if (it == child.Attrs.end()) return {};
  if (auto* j = std::get_if<JID>(&it->second)) return *j;
  return {};
}

// The server hears just the code and the short text; the detailed error travels back through
// HandlePair to the log and the PairError event.
PairFailure internalPairFailure(platform::Error err) { return {500, "internal-error", std::move(err)}; }

}  // namespace

// The second switch is reached only for a platformType without a case in the first. FIREFOX gives
// "3" whatever the user agent says, while an unlisted type with MACOS gives "c".
std::string pairClientType(int32_t platformType, int32_t userAgentPlatform) {
  using Props = OXCompanionReg::DeviceProps;
  switch (platformType) {
    case Props::CHROME: return "1";
    case Props::FIREFOX: return "3";
    case Props::IE: return "4";
    case Props::OPERA: return "5";
    case Props::SAFARI: return "6";
    case Props::EDGE: return "2";
    case Props::ANDROID_PHONE: return "e";
    case Props::UWP: return "8";
    default: break;
  }
  using UA = OXWebProtobufsOx6::ClientPayload_UserAgent;
  switch (userAgentPlatform) {
    case UA::WEB: return "9";
    case UA::MACOS: return "c";
    default: return "0";
  }
}

// Rebuilds the byte string the account signed: prefix, details, then this device's public key. The
// order must stay as it is, and details must be the received bytes rather than a re-encoding, or
// valid signatures stop verifying.
bool verifyAccountSignature(const OXAdv::ADVSignedDeviceIdentity& identity, const util::keys::KeyPair& identityKey,
                            bool isHosted) {
  if (identity.accountsignaturekey().size() != 32 || identity.accountsignature().size() != 64) return false;
  std::string message(isHosted ? kHostedAccountPrefix : kAccountSignaturePrefix);
  message += identity.details();
  message += identityKey.Pub;
  return util::keys::CurveVerify(identity.accountsignaturekey(), message, identity.accountsignature());
}

// Unlike the account's message, this one ends with the account's key, which ties the
// countersignature to that account. The key must therefore still be set in identity when this is
// called; HandlePair clears it only afterwards.
std::string generateDeviceSignature(const OXAdv::ADVSignedDeviceIdentity& identity,
                                    const util::keys::KeyPair& identityKey) {
  std::string message(kDeviceSignaturePrefix);
  message += identity.details();
  message += identityKey.Pub;
  message += identity.accountsignaturekey();
  return util::keys::CurveSign(identityKey.Priv, message);
}

// Unwraps three nested messages: the container, the signed identity in its details, and the device
// details inside that. The HMAC covers the raw inner bytes and is compared before they are parsed,
// so an identity made without the pairing secret is refused with 401 before its contents are
// decoded. Bytes that do not parse give 500 instead.
std::expected<VerifiedPairIdentity, PairFailure> verifyPairDeviceIdentity(std::string_view container,
                                                                          std::string_view advSecret,
                                                                          const util::keys::KeyPair& identityKey) {
  OXAdv::ADVSignedDeviceIdentityHMAC wrapped;
  if (!wrapped.ParseFromArray(container.data(), static_cast<int>(container.size()))) {
    return std::unexpected(internalPairFailure(PairProtoError(
        "failed to parse device identity container in pair success message", platform::Error("invalid protobuf"))));
  }
  std::string input;
  // The account type sits outside the HMAC'd details, but it decides whether the prefix is part of
  // the input. Switching it between hosted and not hosted thus changes the input and makes the
  // comparison fail.
  if (wrapped.accounttype() == OXAdv::HOSTED) input = kHostedAccountPrefix;
  input += wrapped.details();
  if (!platform::crypto::Equal(platform::crypto::HmacSha256(advSecret, input), wrapped.hmac())) {
    return std::unexpected(PairFailure{401, "hmac-mismatch", ErrPairInvalidDeviceIdentityHMAC});
  }
  VerifiedPairIdentity out;
  if (!out.Signed.ParseFromString(wrapped.details())) {
    return std::unexpected(internalPairFailure(PairProtoError(
        "failed to parse signed device identity in pair success message", platform::Error("invalid protobuf"))));
  }
  OXAdv::ADVDeviceIdentity details;
  if (!details.ParseFromString(out.Signed.details())) {
    return std::unexpected(internalPairFailure(PairProtoError(
        "failed to parse device identity details in pair success message", platform::Error("invalid protobuf"))));
  }
  // Hosted is decided here by the device type inside the signed details, not by the container's
  // account type that chose the HMAC input.
  if (!verifyAccountSignature(out.Signed, identityKey, details.devicetype() == OXAdv::HOSTED)) {
    return std::unexpected(PairFailure{401, "signature-mismatch", ErrPairInvalidDeviceSignature});
  }
  out.KeyIndex = details.keyindex();
  return out;
}

// Routes a request by the tag of its single child. Content with no child or several, a sender
// other than the service JID, and unknown tags are dropped without an answer.
void internal::Pairing::HandleIQ(const platform::Context& ctx, const Node& node) {
  const auto* children = std::get_if<std::vector<Node>>(&node.Content);
  if (!children || children->size() != 1) return;
  auto from = node.Attrs.find("from");
  // The type test has to come before std::get, which throws when the attribute holds another kind
  // of value.
  if (from == node.Attrs.end() || !std::holds_alternative<JID>(from->second) ||
      std::get<JID>(from->second) != types::ServiceJID) {
    return;
  }
  const std::string& tag = children->front().Tag;
  if (tag == "pair-device") {
    HandlePairDevice(ctx, node);
  } else if (tag == "pair-success") {
    HandlePairSuccess(ctx, node);
  }
}

// Acknowledges the request first, then turns each usable ref into one code, in the server's order.
// A failed acknowledgement is only logged, and the codes are still dispatched.
void internal::Pairing::HandlePairDevice(const platform::Context& ctx, const Node& node) {
  // A new pairing request means the earlier pairing state no longer counts; HandlePair sets it to
  // true again once the account is stored.
  state_.SetPaired(false);
  auto ag = node.AttrGetter();
  const Node answer{"iq",
                    {{"to", ag.OptionalJIDOrEmpty("from")}, {"id", ag.OptionalString("id")}, {"type", std::string("result")}},
                    {}};
  if (auto st = steps_.SendNode(ctx, answer); !st) {
    log_->Warnf("Failed to send acknowledgement for pair-device request: {}", st.error().Text());
  }
  events::QR qr;
  // Worked out once, so that all codes of this event carry the same client type.
  const std::string clientType = QRClientType();
  const auto refs = node.GetChildByTag("pair-device").GetChildren();
  // The index in the warnings counts all children, skipped ones included. If the second of three
  // is not a ref, the warning says index 1 and two codes result.
  for (size_t i = 0; i < refs.size(); ++i) {
    const Node& child = refs[i];
    if (child.Tag != "ref") {
      log_->Warnf("pair-device node contains unexpected child tag {} at index {}", child.Tag, i);
    } else if (auto* ref = std::get_if<binary::Bytes>(&child.Content)) {
      qr.Codes.push_back(MakeQRData(ref->data, clientType));
    } else {
      log_->Warnf("pair-device node contains unexpected child content type {} at index {}",
                 binary::KindName(child.Content), i);
    }
  }
  steps_.Dispatch(qr);
}

// A client type from the settings wins over the one derived from the default device properties and
// login payload.
std::string internal::Pairing::QRClientType() const {
  const auto s = settings_();
  if (!s.QRClientType.empty()) return s.QRClientType;
  const auto& payload = store::DefaultClientPayload();
  return pairClientType(store::DefaultDeviceProps().platformtype(), payload.useragent().platform());
}

// After the "#" come five comma-separated fields: ref, noise key, identity key, pairing secret and
// client type. Base64 text contains no commas, so the keys cannot break the split. The secret is
// read at the time of the call; a code made before the secret is replaced no longer matches what
// HandlePair checks against.
std::string internal::Pairing::MakeQRData(std::string_view ref, std::string_view clientType) const {
  std::string out = "https://" + settings_().QRLinkHost + "/settings/linked_devices#";
  out += ref;
  for (const std::string& part : {platform::crypto::Base64Encode(store_->NoiseKey->Pub),
                                  platform::crypto::Base64Encode(store_->IdentityKey->Pub),
                                  platform::crypto::Base64Encode(store_->AdvSecretKey())}) {
    out += "," + part;
  }
  out += ",";
  out += clientType;
  return out;
}

// Reads what it needs from the node, then leaves the checking, storing and confirming to
// HandlePair inside a task. The outcome reaches the application as either a PairSuccess or a
// PairError event.
void internal::Pairing::HandlePairSuccess(const platform::Context& ctx, const Node& node) {
  auto idAttr = node.Attrs.find("id");
  if (idAttr == node.Attrs.end() || !std::holds_alternative<std::string>(idAttr->second) ||
      std::get<std::string>(idAttr->second).empty()) {
    // Without an ID neither a confirmation nor an error can reach the server.
    log_->Warnf("Ignoring pair-success without a request ID");
    return;
  }
  const std::string requestID = std::get<std::string>(idAttr->second);
  auto ag = node.AttrGetter();
  // The offset is server time minus local time, with the local clock rounded to whole seconds
  // first. Server second 1000 against a local 997.6 rounds to 998 and gives +2 s. A missing or
  // zero "t" leaves the offset as it was.
  if (auto [t, ok] = ag.GetUnixTime("t", false); ok && t != types::Time{}) {
    const auto now = std::chrono::round<std::chrono::seconds>(settings_().Clock->Now().time_since_epoch());
    state_.SetServerTimeOffset(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch() - now));
  }
  const Node success = node.GetChildByTag("pair-success");
  std::string identity = pairChildBytes(success, "device-identity");
  std::string businessName = pairChildText(success, "biz", "name");
  const JID jid = pairChildJID(success, "device", "jid");
  const JID lid = pairChildJID(success, "device", "lid");
  std::string platformName = pairChildText(success, "platform", "name");
  auto props = std::make_shared<OXCompanionReg::ClientPairingProps>();
  // Unreadable props do not stop the pairing, because they are only passed on in the events.
  if (!props->ParseFromString(pairChildBytes(success, "client-props"))) {
    log_->Warnf("Failed to parse client pairing props: {}", "invalid protobuf");
  }
  // The task owns copies of all the values, so it does not depend on node outliving this call. It
  // does use this, so the Pairing object must live until the task ends.
  steps_.Go("pair device", [this, ctx, identity = std::move(identity), requestID,
                            businessName = std::move(businessName), jid, lid, platformName = std::move(platformName),
                            props = std::move(props)] {
    auto st = HandlePair(ctx, identity, requestID, businessName, platformName, jid, lid);
    if (!st) {
      log_->Errorf("Failed to pair device: {}", st.error().Text());
      // The connection is told to close before the application learns of the failure.
      steps_.Disconnect();
      steps_.Dispatch(events::PairError{jid, lid, businessName, platformName, props, st.error()});
      return;
    }
    log_->Infof("Successfully paired {}", jid.String());
    steps_.Go("unified session", [this] { steps_.SendUnifiedSession(); });
    steps_.Dispatch(events::PairSuccess{jid, lid, businessName, platformName, props});
  });
}

// Verifies the identity, countersigns it, asks the PrePair hook, saves the record and the main
// device's key, and confirms last, so the server is not told of success before the data is stored.
// Failures up to that point are reported to both the server and the caller; a failed confirmation
// is reported to the caller alone.
platform::Status internal::Pairing::HandlePair(const platform::Context& ctx, std::string_view deviceIdentityBytes,
                                    const std::string& requestID, const std::string& businessName,
                                    const std::string& platform, const JID& jid, const JID& lid) {
  // Taken once, so the PrePair hook that is tested below is also the one that is called.
  const auto settings = settings_();
  auto verified = verifyPairDeviceIdentity(deviceIdentityBytes, store_->AdvSecretKey(), *store_->IdentityKey);
  if (!verified) {
    if (platform::Is(verified.error().Err, ErrPairInvalidDeviceIdentityHMAC)) {
      log_->Warnf("Invalid HMAC from pair success message");
    }
    sendPairError(ctx, requestID, verified.error().Code, verified.error().Text);
    return platform::Fail(verified.error().Err);
  }
  OXAdv::ADVSignedDeviceIdentity& signedIdentity = verified->Signed;
  signedIdentity.set_devicesignature(generateDeviceSignature(signedIdentity, *store_->IdentityKey));

  // Runs before the store is touched, so a refusal leaves nothing to undo. Without a hook the
  // pairing goes ahead.
  if (settings.PrePair && !settings.PrePair(jid, platform, businessName)) {
    sendPairError(ctx, requestID, 500, "internal-error");
    return platform::Fail(ErrPairRejectedLocally);
  }

  // Copied before the account's key is cleared below: the stored account keeps that key, while the
  // identity sent back to the server goes without it.
  auto account = std::make_shared<OXAdv::ADVSignedDeviceIdentity>(signedIdentity);
  const std::string mainDeviceIdentity = signedIdentity.accountsignaturekey();
  JID mainDeviceLID = lid;
  // The key to be stored belongs to the account's main device, which is device 0. A lid with
  // device 12 therefore becomes the same user with device 0.
  mainDeviceLID.Device = 0;

  signedIdentity.clear_accountsignaturekey();
  std::string selfSigned;
  if (!signedIdentity.SerializeToString(&selfSigned)) {
    sendPairError(ctx, requestID, 500, "internal-error");
    return platform::Fail(
        PairProtoError("failed to marshal self-signed device identity", platform::Error("protobuf encoding failed")));
  }

  // A record that could not be saved goes back to what it was, so that it
  // does not claim an account that nothing stored.
  auto previousAccount = std::exchange(store_->Account, std::move(account));
  // The old IDs must be read before SetID and SetLID replace them, or a failed save would have
  // nothing to go back to.
  const auto previousID = store_->ID();
  const JID previousLID = store_->LID();
  std::string previousBusinessName = std::exchange(store_->BusinessName, businessName);
  std::string previousPlatform = std::exchange(store_->Platform, platform);
  store_->SetID(jid);
  store_->SetLID(lid);
  // On failure all five changed fields are put back: account, ID, LID, business name and platform.
  if (auto st = store_->Save(ctx); !st) {
    store_->Account = std::move(previousAccount);
    store_->SetID(previousID);
    store_->SetLID(previousLID);
    store_->BusinessName = std::move(previousBusinessName);
    store_->Platform = std::move(previousPlatform);
    sendPairError(ctx, requestID, 500, "internal-error");
    return platform::Fail(PairDatabaseError("failed to save device store", st.error()));
  }
  steps_.StoreLIDPN(ctx, lid, jid);
  const std::string mainAddress = mainDeviceLID.SignalAddressUser() + ":0";
  if (auto st = store_->Identities()->PutIdentity(ctx, mainAddress, mainDeviceIdentity); !st) {
    // The record is already saved here, so the undo is a delete instead of restoring fields. Its
    // own result is dropped so that the caller sees the error that caused it.
    platform::IgnoreError(store_->Delete(ctx), "the pairing already failed");
    sendPairError(ctx, requestID, 500, "internal-error");
    return platform::Fail(PairDatabaseError("failed to store main device identity", st.error()));
  }

  // Both flags are set before the confirmation goes out, so a disconnect that follows it at once
  // already finds them in place.
  state_.ExpectDisconnect();
  state_.SetPaired(true);

  // Carries the countersigned identity without the account's key, along with the key index from
  // the details the account signed.
  const Node confirmation{
      "iq",
      {{"to", types::ServiceJID}, {"type", std::string("result")}, {"id", requestID}},
      std::vector<Node>{Node{"pair-device-sign",
                             {},
                             std::vector<Node>{Node{"device-identity",
                                                    {{"key-index", static_cast<int64_t>(verified->KeyIndex)}},
                                                    binary::Bytes{selfSigned}}}}}};
  if (auto st = steps_.SendNode(ctx, confirmation); !st) {
    // Without a confirmation the server does not know of this pairing, so the saved record is
    // removed. No error node is sent, since sending is what just failed.
    platform::IgnoreError(store_->Delete(ctx), "the pairing already failed");
    return platform::Fail(platform::Wrapf(st.error(), "failed to send pairing confirmation: %w"));
  }
  return platform::Ok();
}

// A failed send is only logged, because each caller already returns the error that led here.
void internal::Pairing::sendPairError(const platform::Context& ctx, const std::string& requestID, int code,
                           const std::string& text) {
  const Node n{"iq",
               {{"to", types::ServiceJID}, {"type", std::string("error")}, {"id", requestID}},
               std::vector<Node>{Node{"error", {{"code", static_cast<int64_t>(code)}, {"text", text}}, {}}}};
  if (auto st = steps_.SendNode(ctx, n); !st) {
    log_->Errorf("Failed to send pair error node: {}", st.error().Text());
  }
}

// Replaces the secret and hands out both the old and the new one, in base64. If the random source
// fails it throws before the exchange, and the old secret stays.
void internal::Pairing::RotateADVSecret(const platform::Context&) {
  auto secret = platform::crypto::RandomBytes(32);
  if (!secret) throw std::runtime_error("secure random source failed: " + secret.error().Text());
  std::string old = store_->ExchangeAdvSecretKey(*secret);
  steps_.Dispatch(
      events::RotateADVSecret{platform::crypto::Base64Encode(old), platform::crypto::Base64Encode(*secret)});
}

}  // namespace kolvanic
