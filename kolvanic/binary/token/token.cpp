/*
 * Translates between texts and their dictionary positions. Going from text to position uses two
 * hash maps filled on first use; going from position to text reads the arrays directly after a
 * bounds check. A text without an entry gives nullopt, a position out of range an error.
 */
#include "kolvanic/binary/token/token.h"

#include <string>
#include <unordered_map>

namespace kolvanic::binary::token {

namespace {

// The keys are views into the dictionary texts, which must therefore outlive the maps.
struct Maps {
  std::unordered_map<std::string_view, uint8_t> single;
  std::unordered_map<std::string_view, std::pair<uint8_t, uint8_t>> dbl;
};

// Built once; read concurrently without locks afterwards.
const Maps& maps() {
  // The language makes this initialisation run once even with concurrent first callers. The maps
  // are never freed, so lookups still work while static objects are destroyed at exit.
  static const auto& m = *new Maps([] {
    Maps out;
    out.single.reserve(SingleByteTokens.size());
    // Starts at 1, so 0 is never returned. For a repeated text emplace would keep the lowest
    // index.
    for (size_t i = 1; i < SingleByteTokens.size(); ++i) out.single.emplace(SingleByteTokens[i], uint8_t(i));
    out.dbl.reserve(4 * 256);
    for (size_t d = 0; d < DoubleByteTokens.size(); ++d) {
      for (size_t i = 0; i < DoubleByteTokens[d].size(); ++i) {
        out.dbl.emplace(DoubleByteTokens[d][i], std::pair<uint8_t, uint8_t>(uint8_t(d), uint8_t(i)));
      }
    }
    return out;
  }());
  return m;
}

}  // namespace

std::optional<uint8_t> IndexOfSingleToken(std::string_view text) {
  const auto& m = maps().single;
  auto it = m.find(text);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<uint8_t, uint8_t>> IndexOfDoubleByteToken(std::string_view text) {
  const auto& m = maps().dbl;
  auto it = m.find(text);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

platform::Result<std::string_view> GetDoubleToken(int dict, int index) {
  // Negative values are refused before the cast to size_t would turn them into huge indexes.
  if (dict < 0 || dict >= int(DoubleByteTokens.size())) {
    return platform::Fail("index out of double byte token bounds " + std::to_string(dict) + "-" + std::to_string(index));
  }
  const auto& d = DoubleByteTokens[size_t(dict)];
  if (index < 0 || index >= int(d.size())) {
    return platform::Fail("index out of double byte token index " + std::to_string(dict) + " bounds " +
                          std::to_string(index));
  }
  return d[size_t(index)];
}

}  // namespace kolvanic::binary::token
