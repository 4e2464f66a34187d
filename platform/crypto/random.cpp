#include <openssl/rand.h>

#include <cstdio>

#include "platform/crypto/crypto.h"
#include "platform/crypto/ossl.h"

namespace platform::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(detail::U(out), static_cast<int>(n)) != 1) return Fail(ErrRandomFailed);
  return out;
}

Result<std::string> NewUUID() {
  auto raw = RandomBytes(16);
  if (!raw) return Fail(raw.error());
  auto& b = *raw;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

}  // namespace platform::crypto
