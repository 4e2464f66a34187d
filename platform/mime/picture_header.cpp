#include "platform/mime/picture_header.h"

namespace platform::mime {
namespace {

uint32_t be16(std::string_view d, size_t at) { return uint32_t(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]); }
uint32_t le16(std::string_view d, size_t at) { return uint32_t(uint8_t(d[at + 1])) << 8 | uint8_t(d[at]); }
uint32_t be32(std::string_view d, size_t at) { return be16(d, at) << 16 | be16(d, at + 2); }
uint32_t le24(std::string_view d, size_t at) { return le16(d, at) | uint32_t(uint8_t(d[at + 2])) << 16; }
uint32_t le32(std::string_view d, size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

std::optional<HeaderSize> pngSize(std::string_view d) {
  // Signature, then the first chunk, which must be IHDR with 13 bytes of data.
  constexpr std::string_view kSignature("\x89PNG\r\n\x1A\n", 8);
  if (!d.starts_with(kSignature) || d.size() < 24) return std::nullopt;
  if (be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return std::nullopt;
  return HeaderSize{be32(d, 16), be32(d, 20)};
}

std::optional<HeaderSize> gifSize(std::string_view d) {
  if (d.size() < 10 || !(d.starts_with("GIF87a") || d.starts_with("GIF89a"))) return std::nullopt;
  return HeaderSize{le16(d, 6), le16(d, 8)};
}

// RIFF, then the first chunk "VP8X", "VP8L" or "VP8 ".
std::optional<HeaderSize> webpSize(std::string_view d) {
  if (d.size() < 30 || !d.starts_with("RIFF") || d.substr(8, 7) != "WEBPVP8") return std::nullopt;
  switch (d[15]) {
    case 'X':  // extended: 24-bit sizes minus one
      return HeaderSize{1 + le24(d, 24), 1 + le24(d, 27)};
    case 'L': {  // lossless: 14-bit fields minus one
      const uint32_t v = le32(d, 21);
      return HeaderSize{1 + (v & 0x3FFF), 1 + ((v >> 14) & 0x3FFF)};
    }
    case ' ':  // lossy: 14-bit sizes
      return HeaderSize{le16(d, 26) & 0x3FFF, le16(d, 28) & 0x3FFF};
    default:
      return std::nullopt;
  }
}

// Start-of-frame markers: C0-CF except DHT (C4), JPG (C8) and DAC (CC).
bool isStartOfFrame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<HeaderSize> jpegSize(std::string_view d) {
  if (d.size() < 4 || uint8_t(d[0]) != 0xFF || uint8_t(d[1]) != 0xD8) return std::nullopt;
  size_t at = 2;
  while (at + 4 <= d.size()) {
    if (uint8_t(d[at]) != 0xFF) return std::nullopt;
    const uint8_t marker = uint8_t(d[at + 1]);
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    // Markers without a length: TEM, RSTn; SOS or EOI before any frame ends the search.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const uint32_t length = be16(d, at + 2);
    if (length < 2) return std::nullopt;
    if (isStartOfFrame(marker)) {
      // Length, precision, height, width.
      if (length < 7 || at + 9 > d.size()) return std::nullopt;
      return HeaderSize{be16(d, at + 7), be16(d, at + 5)};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HeaderSize> ReadPictureHeader(std::string_view data, PictureFormats formats) {
  if (formats.png) {
    if (auto s = pngSize(data)) return s;
  }
  if (formats.gif) {
    if (auto s = gifSize(data)) return s;
  }
  if (formats.webp) {
    if (auto s = webpSize(data)) return s;
  }
  if (formats.jpeg) return jpegSize(data);
  return std::nullopt;
}

}  // namespace platform::mime
