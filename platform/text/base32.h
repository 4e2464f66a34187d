// Base-32 encoding (RFC 4648's bit layout) with an alphabet the caller gives,
// for codes that must avoid look-alike characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// `data` in groups of 5 bits, each written as the character of `alphabet` at
// that index (`alphabet` must have exactly 32 characters: anything else is a
// bug and throws std::invalid_argument). The last group is filled with zero
// bits; with `padding`, the text is filled up to a multiple of 8 characters.
std::string Base32Encode(std::string_view data, std::string_view alphabet, std::optional<char> padding);

}  // namespace platform::text
