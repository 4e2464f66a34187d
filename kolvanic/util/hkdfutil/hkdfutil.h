// HKDF with SHA-256 producing a key of a given length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvanic::util::hkdfutil {

// `length` bytes of HKDF-SHA256 (RFC 5869); an absent salt means none.
std::string SHA256(std::string_view key, std::optional<std::string_view> salt, std::string_view info, uint8_t length);

}  // namespace kolvanic::util::hkdfutil
