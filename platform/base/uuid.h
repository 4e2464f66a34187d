// The text form of random (version 4, variant 10) UUIDs. The caller brings
// the random bytes, so that code which must not load the crypto library can
// draw them from the kernel itself.
#pragma once

#include <array>
#include <string>

namespace platform {

enum class UUIDLetters { kLower, kUpper };

// Sets the version and variant bits of `random` and writes the 36-character
// hyphenated text, its hex letters in the given case.
std::string FormatRandomUUID(std::array<unsigned char, 16> random, UUIDLetters letters = UUIDLetters::kLower);

}  // namespace platform
