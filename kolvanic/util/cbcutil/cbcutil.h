// AES-CBC with PKCS#7 padding for encrypted media files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kolvanic::util::cbcutil {

// With an IV: the cipher text alone (with room reserved for a 10-byte MAC
// behind it). Without: a random IV followed by the cipher text.
platform::Result<std::string> Encrypt(std::string_view key, std::optional<std::string_view> iv,
                                      std::string_view plaintext);
// Decrypts and removes the padding named by the last byte.
platform::Result<std::string> Decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext);

}  // namespace kolvanic::util::cbcutil
