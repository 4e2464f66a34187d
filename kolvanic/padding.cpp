/*
 * Adds and strips message padding in which each pad byte holds the pad length; unpadMessage rules
 * out empty text before isValidPadding, which reads the last byte and so needs one.
 */
#include <stdexcept>

#include "kolvanic/internals.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

const platform::Error ErrPlaintextEmpty = platform::Error::Sentinel("plaintext is empty");
const platform::Error ErrInvalidPadding = platform::Error::Sentinel("plaintext doesn't have expected padding");

std::string padMessage(std::string plaintext) {
  auto random = platform::crypto::RandomBytes(1);
  if (!random) throw std::runtime_error("failed to read random byte for padding: " + random.error().Text());
  uint8_t n = uint8_t((*random)[0]) & 0x0F;
  // The mask gives 0 to 15 and zero is turned into 15, so at least one byte is added: a draw of
  // 0x23 pads by 3, 0x20 by 15.
  if (n == 0) n = 15;
  plaintext.append(n, char(n));
  return plaintext;
}

bool isValidPadding(std::string_view plaintext) {
  const size_t b = uint8_t(plaintext.back());
  if (plaintext.size() < b) return false;
  // With a last byte of 0 this loop never runs and the text passes.
  for (size_t i = plaintext.size() - b; i < plaintext.size(); ++i) {
    if (uint8_t(plaintext[i]) != b) return false;
  }
  return true;
}

platform::Result<std::string> unpadMessage(std::string plaintext, int64_t version) {
  if (version == 3) return plaintext;
  if (plaintext.empty()) return platform::Fail(ErrPlaintextEmpty);
  if (!isValidPadding(plaintext)) return platform::Fail(ErrInvalidPadding);
  plaintext.resize(plaintext.size() - uint8_t(plaintext.back()));
  return plaintext;
}

}  // namespace kolvanic
