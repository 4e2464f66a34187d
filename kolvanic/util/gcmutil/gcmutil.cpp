/*
 * Binds an AES key to the platform's GCM calls. Prepare checks the key length and returns an AEAD
 * that owns a copy of the key, so it can outlive the caller's buffer; the one-shot Decrypt builds
 * such an object for a single Open.
 */
#include "kolvanic/util/gcmutil/gcmutil.h"

#include "platform/crypto/crypto.h"

namespace kolvanic::util::gcmutil {

platform::Result<std::string> AEAD::Seal(std::string_view nonce, std::string_view plaintext,
                                         std::string_view aad) const {
  return platform::crypto::GcmSeal(key_, nonce, plaintext, aad);
}

platform::Result<std::string> AEAD::Open(std::string_view nonce, std::string_view ciphertext,
                                         std::string_view aad) const {
  return platform::crypto::GcmOpen(key_, nonce, ciphertext, aad);
}

platform::Result<AEAD> Prepare(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    // Wrapping keeps ErrInvalidKeySize matchable under the added text.
    return platform::Fail(platform::Wrapf(platform::crypto::ErrInvalidKeySize, "failed to initialize AES cipher: %w"));
  }
  return AEAD(std::string(key));
}

platform::Result<std::string> Decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                      std::string_view aad) {
  auto aead = Prepare(key);
  if (!aead) return platform::Fail(aead.error());
  // Errors from Open pass through without added text.
  return aead->Open(nonce, ciphertext, aad);
}

}  // namespace kolvanic::util::gcmutil
