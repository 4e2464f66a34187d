// An additive set hash: each value is expanded with HKDF-SHA256 and added to
// (or subtracted from) the hash word by word, as 16-bit little-endian words
// modulo 65536, so the order of the values does not change the result.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kolvanic::appstate::lthash {

struct LTHash {
  std::string ExpandInfo;  // HKDF info of each value's expansion
  uint8_t ExpandSize = 0;  // bytes of each expansion, also the hash length

  // Subtracts the expansion of every value of `subtract`, then adds that of
  // every value of `add`. `base` must be ExpandSize bytes long.
  void SubtractThenAddInPlace(std::string& base, std::span<const std::string> subtract,
                              std::span<const std::string> add) const;
  // Adds (or subtracts) the expansion of every value of `input`.
  void multipleOp(std::string& base, std::span<const std::string> input, bool subtract) const;
  // Adds (or subtracts) `input` word by word to the equally long `base`.
  static void performPointwiseWithOverflow(std::string& base, std::string_view input, bool subtract);
};

// The integrity hash of an app-state collection: 128 bytes.
extern const LTHash PatchIntegrity;

}  // namespace kolvanic::appstate::lthash
