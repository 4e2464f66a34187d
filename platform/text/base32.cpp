/*
 * Turns bytes into base-32 text by passing them through a small bit buffer and writing one
 * alphabet character for every 5 bits.
 */
#include "platform/text/base32.h"

#include <cstdint>
#include <stdexcept>

namespace platform::text {

std::string Base32Encode(std::string_view data, std::string_view alphabet, std::optional<char> padding) {
  if (alphabet.size() != 32) throw std::invalid_argument("a base-32 alphabet has 32 characters");
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  uint32_t bits = 0;  // the low `count` bits are pending
  int count = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 5) {
      count -= 5;
      out += alphabet[(bits >> count) & 0x1F];
    }
    // Drops the bits already written. At most 4 remain, so the next byte brings the buffer to 12
    // at most.
    bits &= (1u << count) - 1;
  }
  // For "f" (01100110), 01100 gives M; the remaining 110 becomes 11000, index 24, which is Y.
  if (count > 0) out += alphabet[(bits << (5 - count)) & 0x1F];
  if (padding) {
    while (out.size() % 8 != 0) out += *padding;
  }
  return out;
}

}  // namespace platform::text
