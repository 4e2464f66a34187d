// Cryptographic primitives over OpenSSL. Every byte string (keys, nonces,
// plain and cipher texts, digests) is a std::string holding raw bytes; inputs
// are std::string_view. Operations that can fail on their input or on the
// random source give a platform::Result; pure digests cannot fail and give
// the bytes directly (an internal OpenSSL failure there is a bug and throws).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::crypto {

// Fixed errors, compared with platform::Is.
extern const Error ErrRandomFailed;        // the secure random source failed
extern const Error ErrInvalidKeySize;      // key of a length the algorithm does not take
extern const Error ErrInvalidNonceSize;    // nonce or IV of the wrong length
extern const Error ErrInvalidCiphertext;   // cipher text too short or not whole blocks
extern const Error ErrInvalidPadding;      // PKCS#7 padding wrong after CBC decryption
extern const Error ErrAuthFailed;          // GCM tag did not match
extern const Error ErrInvalidLength;       // requested output length out of range
extern const Error ErrKeyAgreementFailed;  // X25519 gave no usable shared secret

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;
inline constexpr size_t kMd5Size = 16;
inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kX25519KeySize = 32;

// --- Random source ---

// n bytes from the operating system's secure random source.
// The entries of this thread's OpenSSL error queue, which it empties, as one
// text: "; " between entries, empty when there are none.
std::string OpenSSLErrors();

Result<std::string> RandomBytes(size_t n);
// A random (version 4, variant 10) UUID in its 36-character lower-case text form.
Result<std::string> NewUUID();

// --- Digests and MACs ---

std::string Sha256(std::string_view data);
std::string Md5(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha512(std::string_view key, std::string_view data);
// Constant-time comparison of two byte strings (false when lengths differ).
bool Equal(std::string_view a, std::string_view b);

// --- Key derivation ---

// HKDF (RFC 5869) with SHA-256; an empty salt means no salt. At most 255*32 bytes.
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length);
// PBKDF2 with HMAC-SHA256.
Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t length);

// --- AES (keys of 16, 24 or 32 bytes select AES-128/192/256) ---

// GCM with a 12-byte nonce; the sealed text is the cipher text followed by the 16-byte tag.
Result<std::string> GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                            std::string_view aad = {});
// Opens what GcmSeal made; ErrAuthFailed when the tag does not match.
Result<std::string> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                            std::string_view aad = {});
// CBC with a 16-byte IV and PKCS#7 padding.
Result<std::string> CbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext);
Result<std::string> CbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext);
// CTR with a 16-byte initial counter block; the same call encrypts and decrypts.
Result<std::string> CtrXor(std::string_view key, std::string_view iv, std::string_view data);

// --- X25519 (RFC 7748) ---

struct X25519KeyPair {
  std::string private_key;  // 32 bytes, clamped
  std::string public_key;   // 32 bytes
};

// A fresh key pair from the secure random source.
Result<X25519KeyPair> X25519Generate();
// The public key of a 32-byte private key.
Result<std::string> X25519PublicKey(std::string_view private_key);
// The 32-byte shared secret of our private key and the peer's public key;
// ErrKeyAgreementFailed when the result is all zero (a low-order peer key).
Result<std::string> X25519SharedSecret(std::string_view private_key, std::string_view peer_public_key);

}  // namespace platform::crypto
