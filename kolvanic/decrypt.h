// Decryption of encrypted children: what one gives, and the steps the
// decrypted-event buffer runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {

// The SHA-256 by which the decrypted-event buffer knows a ciphertext.
using CiphertextHash = std::array<uint8_t, 32>;
// A decrypted encrypted child: its plaintext without padding, and the hash
// under which the buffer keeps it (all zeros with the buffer off).
struct DecryptedChild {
  std::string Plaintext;
  CiphertextHash Hash{};
  // A pre-key message under a new identity of the sender, trusted in place
  // of the stored one (which it replaced only as this decryption succeeded).
  bool IdentityChanged = false;
};
// What the buffered decryption gives: the plaintext or the failure, and the
// ciphertext's hash in either case.
struct BufferedDecryption {
  platform::Result<std::string> Plaintext;
  CiphertextHash Hash{};
};
// A decryption step, run with the context of the buffer's transaction.
using DecryptFunc = std::function<platform::Result<std::string>(const platform::Context&)>;

inline constexpr auto DecryptedBufferClearInterval = std::chrono::hours(12);

}  // namespace kolvanic
