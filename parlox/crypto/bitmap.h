// The module bitmaps sent as the "__dyn" and "__csr" request parameters: a
// bit map written as its first bit and the Elias-gamma codes of its runs,
// packed six bits to a character.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace parlox::crypto {

class Bitmap {
 public:
  // The packed text; empty while not yet computed.
  std::string CompressedStr;

  // Sets the given bits, growing the map to the largest one. Negative numbers
  // are ignored. Setting a bit that was clear drops a computed text.
  void Update(const std::vector<int64_t>& bits);
  // Computes CompressedStr when the map is not empty and it is not yet computed.
  Bitmap& ToCompressedString();

  // The number of entries (largest bit set + 1).
  int64_t Len() const { return len_; }
  bool Get(int64_t bit) const { return ones_.count(bit) != 0; }

  static auto JsonFields() { return std::tuple{platform::json::Field("compressed_str", &Bitmap::CompressedStr)}; }

 private:
  // The map is kept as its set bits: its length is the largest bit + 1, so
  // huge bit numbers cost no memory.
  std::set<int64_t> ones_;
  int64_t len_ = 0;
};

Bitmap NewBitmap();

// The Elias gamma code of n (at least 1) as "0"/"1" characters.
std::string encodeRunLength(uint64_t n);
// Packs a "0"/"1" text, padded with "0" to a multiple of six, into the bitmap alphabet.
std::string encodeBase64(std::string_view bits);

}  // namespace parlox::crypto
