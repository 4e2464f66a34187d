// AES-CBC decryption without padding removal, for callers whose format
// strips the padding itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::crypto {

// Decrypts whole 16-byte blocks with a 16-byte IV and leaves any padding in
// place. ErrInvalidKeySize, ErrInvalidNonceSize, or ErrInvalidCiphertext for
// an empty text or one of partial blocks.
Result<std::string> CbcDecryptRaw(std::string_view key, std::string_view iv, std::string_view ciphertext);

}  // namespace platform::crypto
