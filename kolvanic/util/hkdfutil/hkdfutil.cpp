/*
 * Derives keys in one call and throws std::logic_error on failure, so callers get a plain string
 * of exactly the requested length and have no result to check.
 */
#include "kolvanic/util/hkdfutil/hkdfutil.h"

#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace kolvanic::util::hkdfutil {

std::string SHA256(std::string_view key, std::optional<std::string_view> salt, std::string_view info, uint8_t length) {
  // The uint8_t length caps a request at 255 bytes.
  auto out = platform::crypto::HkdfSha256(key, salt.value_or(std::string_view()), info, length);
  // At most 255 bytes are asked for, which HKDF-SHA256 always gives.
  if (!out) throw std::logic_error("failed to expand key: " + out.error().Text());
  if (out->size() != length) {
    throw std::logic_error("didn't read enough bytes (got " + std::to_string(out->size()) + ", wanted " +
                           std::to_string(length) + ")");
  }
  return std::move(*out);
}

}  // namespace kolvanic::util::hkdfutil
