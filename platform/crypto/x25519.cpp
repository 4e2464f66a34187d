/*
 * Makes X25519 key pairs, computes public keys and derives shared secrets. Raw 32-byte strings are
 * loaded into OpenSSL key objects for the length of one call. Sizes are checked before loading, so
 * a key that fails to load is thrown as an internal error.
 */
#include <openssl/evp.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/ossl.h"

namespace platform::crypto {
namespace {

detail::Pkey PrivateKey(std::string_view priv) {
  return detail::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, detail::U(priv), priv.size()));
}

}  // namespace

Result<std::string> X25519PublicKey(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) return Fail(ErrInvalidKeySize);
  auto key = PrivateKey(private_key);
  if (!key) detail::Internal("X25519 private key");
  std::string pub(kX25519KeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), detail::U(pub), &len) != 1 || len != kX25519KeySize) {
    detail::Internal("X25519 public key");
  }
  return pub;
}

// Clamping turns a first byte of 0xff into 0xf8, and a last byte of 0xff into 0x7f or 0x00 into
// 0x40.
Result<X25519KeyPair> X25519Generate() {
  auto priv = RandomBytes(kX25519KeySize);
  if (!priv) return Fail(priv.error());
  // Clamp as RFC 7748 does, so that the stored private key is the scalar actually used.
  (*priv)[0] = static_cast<char>((*priv)[0] & 248);
  (*priv)[31] = static_cast<char>(((*priv)[31] & 127) | 64);
  // X25519 clamps its scalar again, which leaves these bytes unchanged.
  auto pub = X25519PublicKey(*priv);
  if (!pub) return Fail(pub.error());
  return X25519KeyPair{std::move(*priv), std::move(*pub)};
}

Result<std::string> X25519SharedSecret(std::string_view private_key, std::string_view peer_public_key) {
  if (private_key.size() != kX25519KeySize || peer_public_key.size() != kX25519KeySize) {
    return Fail(ErrInvalidKeySize);
  }
  auto key = PrivateKey(private_key);
  detail::Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, detail::U(peer_public_key), peer_public_key.size()));
  if (!key || !peer) detail::Internal("X25519 keys");
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) detail::Internal("X25519 derive init");
  // OpenSSL refuses a peer key that yields the all-zero secret.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return Fail(ErrKeyAgreementFailed);
  std::string out(kX25519KeySize, '\0');
  // Holds the buffer size going in and the number of bytes written coming out.
  size_t len = out.size();
  // This step depends on the peer's key, so its failure is returned as an error and not thrown
  // like the setup failures above.
  if (EVP_PKEY_derive(ctx.get(), detail::U(out), &len) != 1 || len != kX25519KeySize) {
    return Fail(ErrKeyAgreementFailed);
  }
  return out;
}

}  // namespace platform::crypto
