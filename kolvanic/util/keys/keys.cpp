/*
 * Creates Curve25519 key pairs and prekeys, and signs and verifies with them through the Signal
 * library. Public keys are held as 32 raw bytes; the type byte is put in front only where a key is
 * signed or handed to the library. Creating and signing throw on failure, while the checks on
 * foreign keys and signatures return false.
 */
#include "kolvanic/util/keys/keys.h"

#include <signal/curve.h>

#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/signal/library.h"

namespace kolvanic::util::keys {

namespace {

constexpr uint8_t kDjbType = 0x05;  // the Signal Protocol's key-type byte of a Curve25519 key

using platform::signal::Adopt;
using platform::signal::Buffer;
using platform::signal::BufferBytes;
using platform::signal::GlobalContext;

}  // namespace

// Clamps 32 random bytes into an X25519 scalar: the low three bits are cleared, the top bit is
// cleared and the next one set. A first byte of 0xff becomes 0xf8, a last byte of 0x00 becomes
// 0x40.
std::shared_ptr<KeyPair> NewKeyPair() {
  auto priv = platform::crypto::RandomBytes(32);
  if (!priv) throw std::runtime_error("failed to read random bytes: " + priv.error().Text());
  (*priv)[0] = char(uint8_t((*priv)[0]) & 248);
  (*priv)[31] = char(uint8_t((*priv)[31]) & 127);
  (*priv)[31] = char(uint8_t((*priv)[31]) | 64);
  return NewKeyPairFromPrivateKey(*priv);
}

// Derives the public half and stores the private key exactly as given, without clamping it.
std::shared_ptr<KeyPair> NewKeyPairFromPrivateKey(std::string_view priv) {
  auto pub = platform::crypto::X25519PublicKey(priv);
  if (!pub) throw std::invalid_argument("invalid private key: " + pub.error().Text());
  return std::make_shared<KeyPair>(KeyPair{std::move(*pub), std::string(priv)});
}

std::shared_ptr<PreKey> NewPreKey(uint32_t keyID) {
  auto pre = std::make_shared<PreKey>();
  pre->KeyPair = *NewKeyPair();
  pre->KeyID = keyID;
  return pre;
}

// The new prekey gets its own key pair; this pair's private key only signs it.
std::shared_ptr<PreKey> KeyPair::CreateSignedPreKey(uint32_t keyID) const {
  auto pre = NewPreKey(keyID);
  pre->Signature = Sign(*pre);
  return pre;
}

// Signs 33 bytes, the type byte and the prekey's public key. A verifier must rebuild the same
// message.
std::string KeyPair::Sign(const PreKey& preKey) const {
  std::string message(1, char(kDjbType));
  message += preKey.KeyPair.Pub;
  return CurveSign(Priv, message);
}

std::string CurveSign(std::string_view priv, std::string_view message) {
  ec_private_key* rawKey = nullptr;
  if (curve_decode_private_point(&rawKey, reinterpret_cast<const uint8_t*>(priv.data()), priv.size(),
                                 GlobalContext()) != 0) {
    throw std::invalid_argument("invalid private key for signing");
  }
  // Owned from here on, so the throw below does not leak the key.
  auto key = Adopt(rawKey);
  signal_buffer* sig = nullptr;
  if (curve_calculate_signature(GlobalContext(), &sig, key.get(), reinterpret_cast<const uint8_t*>(message.data()),
                                message.size()) != 0) {
    throw std::runtime_error("failed to calculate signature");
  }
  Buffer owned(sig);
  return BufferBytes(owned.get());
}

bool IsSmallOrderKey(std::string_view pub) {
  if (pub.size() != 32) return false;
  // X25519 multiplies by a clamped scalar, a multiple of the cofactor 8: the
  // product is the identity (all-zero secret, which the agreement refuses)
  // exactly when the point's order divides 8. The scalar is fixed: low three
  // bits clear, top bit clear, the next one set.
  static constexpr char kScalar[32] = {'\x58', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a',
                                       '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a',
                                       '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a',
                                       '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a'};
  // No shared secret means the agreement refused the point.
  return !platform::crypto::X25519SharedSecret(std::string_view(kScalar, sizeof kScalar), pub).has_value();
}

bool CurveVerify(std::string_view pub, std::string_view message, std::string_view signature) {
  // The length is checked first because the library expects the type byte plus exactly 32 bytes.
  if (pub.size() != 32 || IsSmallOrderKey(pub)) return false;
  std::string encoded(1, char(kDjbType));
  encoded += pub;
  ec_public_key* rawKey = nullptr;
  if (curve_decode_point(&rawKey, reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(),
                         GlobalContext()) != 0) {
    return false;
  }
  auto key = Adopt(rawKey);
  // The library returns 1 for a valid signature, 0 for a wrong one and a negative code on error,
  // so a plain truth test would accept errors.
  return curve_verify_signature(key.get(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                reinterpret_cast<const uint8_t*>(signature.data()), signature.size()) == 1;
}

}  // namespace kolvanic::util::keys
