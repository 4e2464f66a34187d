// Look-up tables keyed by texts (IDs and row keys) for the row computations.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace app::chat {

// A hasher of its own type rather than std::hash, which libstdc++ takes as
// cheap: it then hashes small tables too instead of comparing the key with
// every entry in turn, which costs more for IDs that share a long prefix.
struct TextHash {
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// A small table keyed by views of texts that outlive it.
template <class V>
using TextIndex = std::unordered_map<std::string_view, V, TextHash>;

// Entry numbers keyed by text, for tables with one entry per row: open
// addressing in one array sized once, so no allocation per entry. The texts
// live with the caller; `textOf(entry)` gives an entry's text.
class FlatTextTable {
 public:
  explicit FlatTextTable(size_t entries) : slots_(std::bit_ceil(entries * 2 + 2), 0), mask_(slots_.size() - 1) {}

  // The entry under `text`, or none.
  template <class TextOf>
  std::optional<uint32_t> find(std::string_view text, TextOf&& textOf) const {
    uint64_t h = TextHash{}(text);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if (Matches(slot, h) && textOf(Entry(slot)) == text) return Entry(slot);
    }
  }

  // The entry under `text`, storing `entry` there when the text is new.
  // At most `entries` (of the constructor) distinct texts.
  template <class TextOf>
  uint32_t insert(std::string_view text, uint32_t entry, TextOf&& textOf) {
    uint64_t h = TextHash{}(text);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t& slot = slots_[i];
      if (slot == 0) {
        slot = (h & 0xffff'ffff'0000'0000ULL) | (uint64_t{entry} + 1);
        return entry;
      }
      if (Matches(slot, h) && textOf(Entry(slot)) == text) return Entry(slot);
    }
  }

 private:
  // A slot holds the hash's upper half (a cheap first test) and entry + 1; 0 is empty.
  static bool Matches(uint64_t slot, uint64_t hash) { return (slot ^ hash) >> 32 == 0; }
  static uint32_t Entry(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }

  std::vector<uint64_t> slots_;
  size_t mask_;
};

}  // namespace app::chat
