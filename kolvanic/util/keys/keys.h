// Curve25519 key pairs and pre-keys: X25519 through platform/crypto, and the
// Signal Protocol curve signatures (XEdDSA) of signed pre-keys through
// libsignal-protocol-c.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kolvanic::util::keys {

struct PreKey;

struct KeyPair {
  std::string Pub;   // 32 bytes
  std::string Priv;  // 32 bytes, clamped when made here

  // A new pre-key with its own key pair, signed by this (identity) pair.
  std::shared_ptr<PreKey> CreateSignedPreKey(uint32_t keyID) const;
  // The 64-byte signature of 0x05 followed by the pre-key's public key.
  std::string Sign(const PreKey& preKey) const;
};

struct PreKey {
  util::keys::KeyPair KeyPair;
  uint32_t KeyID = 0;
  std::optional<std::string> Signature;  // 64 bytes; absent for a one-time pre-key
};

// A fresh pair from the secure random source (a failing source is a bug: throws).
std::shared_ptr<KeyPair> NewKeyPair();
// The pair of a stored 32-byte private key; not clamped again.
std::shared_ptr<KeyPair> NewKeyPairFromPrivateKey(std::string_view priv);
std::shared_ptr<PreKey> NewPreKey(uint32_t keyID);

// The Signal Protocol curve signature of `message` by a 32-byte private key, and its check.
// The check refuses every public key of small order: for those, anyone can
// make signatures that the curve arithmetic alone would accept.
std::string CurveSign(std::string_view priv, std::string_view message);
bool CurveVerify(std::string_view pub, std::string_view message, std::string_view signature);

// True for a 32-byte Curve25519 public key (u-coordinate) whose point has an
// order dividing 8 (the all-zero key among them), in any encoding.
bool IsSmallOrderKey(std::string_view pub);

}  // namespace kolvanic::util::keys
