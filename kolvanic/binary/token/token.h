// Token dictionaries of the binary-node format and the tag bytes that frame
// every item: one single-byte list of 236 texts (index 0 empty) and four
// double-byte dictionaries of 256 texts each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace kolvanic::binary::token {

extern const std::array<std::string_view, 236> SingleByteTokens;
extern const std::array<std::array<std::string_view, 256>, 4> DoubleByteTokens;

// The single-byte index of a text (1 to 235), if it has one.
std::optional<uint8_t> IndexOfSingleToken(std::string_view text);
// The (dictionary, index) of a text in the double-byte dictionaries, if any.
std::optional<std::pair<uint8_t, uint8_t>> IndexOfDoubleByteToken(std::string_view text);
// Entry `index` of double-byte dictionary `dict`.
platform::Result<std::string_view> GetDoubleToken(int dict, int index);

// Tag bytes.
inline constexpr uint8_t ListEmpty = 0;
inline constexpr uint8_t Dictionary0 = 236;
inline constexpr uint8_t Dictionary1 = 237;
inline constexpr uint8_t Dictionary2 = 238;
inline constexpr uint8_t Dictionary3 = 239;
inline constexpr uint8_t InteropJID = 245;
inline constexpr uint8_t DVJID = 246;
inline constexpr uint8_t ADJID = 247;
inline constexpr uint8_t List8 = 248;
inline constexpr uint8_t List16 = 249;
inline constexpr uint8_t JIDPair = 250;
inline constexpr uint8_t Hex8 = 251;
inline constexpr uint8_t Binary8 = 252;
inline constexpr uint8_t Binary20 = 253;
inline constexpr uint8_t Binary32 = 254;
inline constexpr uint8_t Nibble8 = 255;
inline constexpr uint8_t PackedMax = 127;

}  // namespace kolvanic::binary::token
