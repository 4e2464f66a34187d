/*
 * Turns 16 caller-supplied bytes into UUID text: 32 hex digits and 4 hyphens, grouped 8-4-4-4-12.
 */
#include "platform/base/uuid.h"

namespace platform {

std::string FormatRandomUUID(std::array<unsigned char, 16> b, UUIDLetters letters) {
  // Only the high bits are replaced: 0xff becomes 0x4f here and 0xbf in b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  const char* hex = letters == UUIDLetters::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace platform
