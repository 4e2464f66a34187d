// AES-GCM with 12-byte nonces and 16-byte tags behind the cipher text.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kolvanic::util::gcmutil {

// A keyed AES-GCM cipher.
class AEAD {
 public:
  explicit AEAD(std::string key) : key_(std::move(key)) {}
  platform::Result<std::string> Seal(std::string_view nonce, std::string_view plaintext,
                                     std::string_view aad = {}) const;
  // The GCM authentication error unchanged when the tag does not match.
  platform::Result<std::string> Open(std::string_view nonce, std::string_view ciphertext,
                                     std::string_view aad = {}) const;

 private:
  std::string key_;
};

// "failed to initialize AES cipher: %w" for a key that is not 16, 24 or 32 bytes.
platform::Result<AEAD> Prepare(std::string_view key);
platform::Result<std::string> Decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                      std::string_view aad);

}  // namespace kolvanic::util::gcmutil
