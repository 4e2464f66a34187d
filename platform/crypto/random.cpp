/*
 * Draws random bytes from OpenSSL and forms UUIDs from 16 of them; a failure of the source is
 * passed on as an error.
 */
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/base/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/ossl.h"

namespace platform::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes succeeds without calling the source.
  if (n > 0 && RAND_bytes(detail::U(out), static_cast<int>(n)) != 1) return Fail(ErrRandomFailed);
  return out;
}

Result<std::string> NewUUID() {
  auto raw = RandomBytes(16);
  if (!raw) return Fail(raw.error());
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), raw->data(), b.size());
  return FormatRandomUUID(b);
}

}  // namespace platform::crypto
