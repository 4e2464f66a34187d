// Reads the input as a received frame (flag byte, maybe compressed) and as a
// bare node, and hands a decoded node to the pairing parsers: the container
// of a pair success's "device-identity", the fields of a link-code
// registration, the passkey request options and the primary's ephemeral
// identity (with the confirmation code made from it). The whole input is also
// checked as a device-identity container, once as it is and once with its
// HMAC made right, so that the signed identity inside it is read too.
// Seeds: fuzz/seeds/fuzz_pairing (the nodes and containers of the pairing
// tests, made for the key and secret below).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kolvanic/binary/codec.h"
#include "kolvanic/pairing.h"
#include "platform/crypto/crypto.h"

namespace {

// The pairing secret and identity key the seed containers were made for.
const std::string kAdvSecret(32, 'a');
const kolvanic::util::keys::KeyPair& identityKey() {
  static const auto pair = kolvanic::util::keys::NewKeyPairFromPrivateKey(std::string(31, '\x10') + "\x50");
  return *pair;
}
constexpr std::string_view kLinkRef = "link-ref-1";
const std::string kCompanionNonce(32, 'n');

void container(std::string_view bytes) {
  (void)kolvanic::verifyPairDeviceIdentity(bytes, kAdvSecret, identityKey());
  OXAdv::ADVSignedDeviceIdentityHMAC wrapped;
  if (!wrapped.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  const std::string prefix = wrapped.accounttype() == OXAdv::HOSTED ? std::string("\x06\x05", 2) : std::string();
  wrapped.set_hmac(platform::crypto::HmacSha256(kAdvSecret, prefix + wrapped.details()));
  (void)kolvanic::verifyPairDeviceIdentity(wrapped.SerializeAsString(), kAdvSecret, identityKey());
}

void check(std::string_view body) {
  auto n = kolvanic::binary::Unmarshal(body);
  if (!n) return;
  if (auto [success, found] = n->GetOptionalChildByTag("pair-success"); found) {
    auto [identity, hasIdentity] = success.GetOptionalChildByTag("device-identity");
    if (const auto* b = std::get_if<kolvanic::binary::Bytes>(&identity.Content); hasIdentity && b) container(b->data);
  }
  if (auto [reg, found] = n->GetOptionalChildByTag("link_code_companion_reg"); found) {
    (void)kolvanic::parseCodePairFields(reg, kLinkRef);
  }
  (void)kolvanic::parsePasskeyNotification(*n);
  if (auto primary = kolvanic::parsePasskeyContinuationNotification(*n)) {
    (void)kolvanic::passkeyConfirmationCode(kCompanionNonce, primary->publickey(), primary->nonce());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto body = kolvanic::binary::Unpack(input)) check(*body);
  check(input);
  container(input);
  return 0;
}
