/*
 * Turns a set of bit numbers into a short text in three steps. Update collects the bits,
 * ToCompressedString walks them in ascending order and writes run lengths, and encodeBase64 packs
 * the result. The text is kept in CompressedStr until Update adds a bit that was clear.
 */
#include "parlox/crypto/bitmap.h"

#include <bit>

namespace parlox::crypto {

namespace {
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
}

Bitmap NewBitmap() { return Bitmap{}; }

void Bitmap::Update(const std::vector<int64_t>& bits) {
  for (int64_t b : bits) {
    if (b < 0) continue;
    if (ones_.insert(b).second) {
      CompressedStr.clear();
      if (b >= len_) len_ = b + 1;
    }
  }
}

Bitmap& Bitmap::ToCompressedString() {
  if (len_ == 0 || !CompressedStr.empty()) return *this;
  std::string text = Get(0) ? "1" : "0";
  int64_t pos = 0;  // first entry not yet covered by a run
  for (auto it = ones_.begin(); it != ones_.end();) {
    int64_t start = *it;
    int64_t end = start;
    for (++it; it != ones_.end() && *it == end + 1; ++it) end = *it;
    // Only a map starting with bit 0 has no gap here. Bits 1, 2, 4 give "0", then runs 1, 2, 1, 1:
    // "0101011", packed as "lw".
    if (start > pos) text += encodeRunLength(static_cast<uint64_t>(start - pos));
    text += encodeRunLength(static_cast<uint64_t>(end - start + 1));
    pos = end + 1;
  }
  CompressedStr = encodeBase64(text);
  return *this;
}

std::string encodeRunLength(uint64_t n) {
  // For n = 4 the width is 3, so two zeros precede "100".
  const int width = std::bit_width(n);
  std::string out(static_cast<size_t>(width > 0 ? width - 1 : 0), '0');
  for (int i = width - 1; i >= 0; --i) out += ((n >> i) & 1) ? '1' : '0';
  return out;
}

std::string encodeBase64(std::string_view bits) {
  std::string padded(bits);
  while (padded.size() % 6 != 0) padded += '0';
  std::string out;
  out.reserve(padded.size() / 6);
  for (size_t i = 0; i < padded.size(); i += 6) {
    unsigned v = 0;
    for (size_t k = 0; k < 6; ++k) v = (v << 1) | (padded[i + k] == '1' ? 1u : 0u);
    out += kAlphabet[v];
  }
  return out;
}

}  // namespace parlox::crypto
