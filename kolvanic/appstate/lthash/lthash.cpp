/*
 * Keeps a fixed-length hash of a set of values up to date without rehashing the whole set.
 * SubtractThenAddInPlace checks the length, then multipleOp expands each value to ExpandSize bytes
 * and folds it into the hash in place.
 */
#include "kolvanic/appstate/lthash/lthash.h"

#include <algorithm>
#include <stdexcept>

#include "kolvanic/util/hkdfutil/hkdfutil.h"

namespace kolvanic::appstate::lthash {

const LTHash PatchIntegrity{"Ombrix Patch Integrity", 128};

void LTHash::SubtractThenAddInPlace(std::string& base, std::span<const std::string> subtract,
                                    std::span<const std::string> add) const {
  // A wrong length is a caller's mistake, hence an exception; the pointwise step would otherwise
  // silently process only the shorter length.
  if (base.size() != ExpandSize) {
    throw std::logic_error("LT-hash of " + std::to_string(base.size()) + " bytes, want " + std::to_string(ExpandSize));
  }
  multipleOp(base, subtract, true);
  multipleOp(base, add, false);
}

void LTHash::multipleOp(std::string& base, std::span<const std::string> input, bool subtract) const {
  for (const auto& item : input) {
    performPointwiseWithOverflow(base, util::hkdfutil::SHA256(item, std::nullopt, ExpandInfo, ExpandSize), subtract);
  }
}

void LTHash::performPointwiseWithOverflow(std::string& base, std::string_view input, bool subtract) {
  // Rounded down to an even count so that i + 1 stays in range: lengths 5 and 7 give 4.
  const size_t n = std::min(base.size(), input.size()) & ~size_t{1};
  for (size_t i = 0; i < n; i += 2) {
    // The uint8_t casts stop a signed char from sign-extending: 0xFF would become -1 and set the
    // high byte too.
    const auto x = static_cast<uint16_t>(static_cast<uint8_t>(base[i]) | static_cast<uint8_t>(base[i + 1]) << 8);
    const auto y = static_cast<uint16_t>(static_cast<uint8_t>(input[i]) | static_cast<uint8_t>(input[i + 1]) << 8);
    // The arithmetic runs in int and the cast reduces it modulo 65536: 0 - 1 gives 0xFFFF.
    const auto r = static_cast<uint16_t>(subtract ? x - y : x + y);
    base[i] = static_cast<char>(r & 0xFF);
    base[i + 1] = static_cast<char>(r >> 8);
  }
}

}  // namespace kolvanic::appstate::lthash
