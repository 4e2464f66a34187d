#include "kolvanic/util/keys/keys.h"

#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace kolvanic::util::keys {

namespace {

constexpr uint8_t kDjbType = 0x05;  // the Signal Protocol's key-type byte of a Curve25519 key

int randomFunc(uint8_t* data, size_t len, void*) {
  auto bytes = platform::crypto::RandomBytes(len);
  if (!bytes) return SG_ERR_UNKNOWN;
  std::copy(bytes->begin(), bytes->end(), data);
  return 0;
}

// Curve operations use only the random source; the library insists on the
// other functions being present, and they refuse if ever called.
int hmacInit(void**, const uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int hmacUpdate(void*, const uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int hmacFinal(void*, signal_buffer**, void*) { return SG_ERR_UNKNOWN; }
void hmacCleanup(void*, void*) {}
int shaInit(void**, void*) { return SG_ERR_UNKNOWN; }
int shaUpdate(void*, const uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int shaFinal(void*, signal_buffer**, void*) { return SG_ERR_UNKNOWN; }
void shaCleanup(void*, void*) {}
int cipherFunc(signal_buffer**, int, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, void*) {
  return SG_ERR_UNKNOWN;
}

// The library context for curve operations.
signal_context* signalContext() {
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) throw std::runtime_error("signal_context_create failed");
    signal_crypto_provider provider{};
    provider.random_func = randomFunc;
    provider.hmac_sha256_init_func = hmacInit;
    provider.hmac_sha256_update_func = hmacUpdate;
    provider.hmac_sha256_final_func = hmacFinal;
    provider.hmac_sha256_cleanup_func = hmacCleanup;
    provider.sha512_digest_init_func = shaInit;
    provider.sha512_digest_update_func = shaUpdate;
    provider.sha512_digest_final_func = shaFinal;
    provider.sha512_digest_cleanup_func = shaCleanup;
    provider.encrypt_func = cipherFunc;
    provider.decrypt_func = cipherFunc;
    if (signal_context_set_crypto_provider(c, &provider) != 0) throw std::runtime_error("crypto provider refused");
    return c;
  }();
  return ctx;
}

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) signal_type_unref(reinterpret_cast<signal_type_base*>(p));
  }
};

}  // namespace

std::shared_ptr<KeyPair> NewKeyPair() {
  auto priv = platform::crypto::RandomBytes(32);
  if (!priv) throw std::runtime_error("failed to read random bytes: " + priv.error().Text());
  (*priv)[0] = char(uint8_t((*priv)[0]) & 248);
  (*priv)[31] = char(uint8_t((*priv)[31]) & 127);
  (*priv)[31] = char(uint8_t((*priv)[31]) | 64);
  return NewKeyPairFromPrivateKey(*priv);
}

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

std::shared_ptr<PreKey> KeyPair::CreateSignedPreKey(uint32_t keyID) const {
  auto pre = NewPreKey(keyID);
  pre->Signature = Sign(*pre);
  return pre;
}

std::string KeyPair::Sign(const PreKey& preKey) const {
  std::string message(1, char(kDjbType));
  message += preKey.KeyPair.Pub;
  return CurveSign(Priv, message);
}

std::string CurveSign(std::string_view priv, std::string_view message) {
  ec_private_key* rawKey = nullptr;
  if (curve_decode_private_point(&rawKey, reinterpret_cast<const uint8_t*>(priv.data()), priv.size(),
                                 signalContext()) != 0) {
    throw std::invalid_argument("invalid private key for signing");
  }
  std::unique_ptr<ec_private_key, Unref<ec_private_key>> key(rawKey);
  signal_buffer* sig = nullptr;
  if (curve_calculate_signature(signalContext(), &sig, key.get(), reinterpret_cast<const uint8_t*>(message.data()),
                                message.size()) != 0) {
    throw std::runtime_error("failed to calculate signature");
  }
  std::string out(reinterpret_cast<const char*>(signal_buffer_data(sig)), signal_buffer_len(sig));
  signal_buffer_free(sig);
  return out;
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
  return !platform::crypto::X25519SharedSecret(std::string_view(kScalar, sizeof kScalar), pub).has_value();
}

bool CurveVerify(std::string_view pub, std::string_view message, std::string_view signature) {
  if (pub.size() != 32 || IsSmallOrderKey(pub)) return false;
  std::string encoded(1, char(kDjbType));
  encoded += pub;
  ec_public_key* rawKey = nullptr;
  if (curve_decode_point(&rawKey, reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(),
                         signalContext()) != 0) {
    return false;
  }
  std::unique_ptr<ec_public_key, Unref<ec_public_key>> key(rawKey);
  return curve_verify_signature(key.get(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                reinterpret_cast<const uint8_t*>(signature.data()), signature.size()) == 1;
}

}  // namespace kolvanic::util::keys
