/*
 * Turns bytes into Base64 text and back. Encode and Decode each take the alphabet and a padding
 * flag, and the public functions only fix those two choices. Encoding packs three bytes into 24
 * bits and cuts them into four 6-bit indexes, while decoding looks characters up in a reverse
 * table and collects their bits until a byte is full.
 */
#include "platform/crypto/base64.h"

#include <array>
#include <cstdint>

namespace platform::crypto {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t matter: where char is signed, a byte from 0x80 up would sign-extend and
    // spoil the higher bits.
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left gives two characters, two give three. "f" is 0x66, so the indexes are 25 and
    // 32, "Zg".
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  if (padded) {
    // Once the length is a multiple of four, one or two trailing '=' are dropped. Any '=' that
    // remains is in neither alphabet and fails the lookup below.
    if (text.size() % 4 != 0) return Fail(ErrInvalidBase64);
    if (text.ends_with("==")) {
      text.remove_suffix(2);
    } else if (text.ends_with("=")) {
      text.remove_suffix(1);
    }
  }
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(ErrInvalidBase64);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return Fail(ErrInvalidBase64);
    // Old bits may stay in acc, since they shift out at the top and the 0xff mask hides them. Over
    // four characters, bits runs 6, 4, 2, 0 and three bytes come out.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

}  // namespace platform::crypto
