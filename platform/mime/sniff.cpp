/*
 * Guesses a MIME type from the first kSniffLength bytes of some content. Sniff tries signature
 * tables and format checks in a fixed order and the first match wins, so moving a step can change
 * the answer for data that fits two of them. When nothing matches, the absence of binary control
 * bytes makes it text/plain, and anything else is application/octet-stream. All checks see only
 * the shortened header, so a structure reaching past it counts as cut off.
 */
#include "platform/mime/sniff.h"

#include <array>
#include <cstdint>

namespace platform::mime {
namespace {

using Bytes = std::string_view;

// A byte signature in which some positions may be ignored. The mask must be as long as the
// pattern, and where a mask byte is 0 the pattern byte must be 0 too, because the masked input is
// compared with it.
struct Pattern {
  Bytes pattern;
  Bytes mask;
  const char* type;
};

using namespace std::string_view_literals;

// Byte-order marks, PDF and PostScript: checked before the other tables.
const std::array kLeadingPatterns = {
    Pattern{"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    Pattern{"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    Pattern{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},  // UTF-16BE
    Pattern{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},  // UTF-16LE
    Pattern{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"},  // UTF-8
};

// The four masked bytes after RIFF hold the file's length, which varies. The sv suffix matters for
// these tables: a plain literal turned into a view would end at its first zero byte.
const std::array kImagePatterns = {
    Pattern{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Pattern{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Pattern{"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    Pattern{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Pattern{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Pattern{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    Pattern{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
};

// "AIFF" and "AVI " are separate literals because a hex escape takes in every hex digit that
// follows, and would swallow their A.
const std::array kAudioVideoPatterns = {
    Pattern{".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    Pattern{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Pattern{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    Pattern{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    Pattern{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    Pattern{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Pattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

const std::array kArchivePatterns = {
    Pattern{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    Pattern{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    Pattern{"Rar \x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
};

// char may be signed, so bytes above 0x7F are made unsigned before they are compared or shifted.
uint8_t At(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }

// None of the patterns here ignores leading bytes.
bool Matches(Bytes input, const Pattern& p) {
  // Ignored positions count towards the length too: the WebP pattern needs 14 bytes of input
  // although it compares only 10.
  if (input.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    if ((At(input, i) & At(p.mask, i)) != At(p.pattern, i)) return false;
  }
  return true;
}

// Returns the first matching row's type, or null, which lets Sniff chain the tables with plain
// ifs.
template <size_t N>
const char* MatchTable(Bytes input, const std::array<Pattern, N>& table) {
  for (const auto& p : table) {
    if (Matches(input, p)) return p.type;
  }
  return nullptr;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool IsMP4(Bytes s) {
  // Twelve bytes cover the box size, the "ftyp" name and the major brand.
  if (s.size() < 12) return false;
  uint32_t boxSize = (uint32_t{At(s, 0)} << 24) | (uint32_t{At(s, 1)} << 16) | (uint32_t{At(s, 2)} << 8) | At(s, 3);
  // The whole box must lie inside the header. Together with the multiple of 4, this keeps the
  // brand reads below in range.
  if (s.size() < boxSize || boxSize % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16, after the four-byte minor version at 12. A box of 24 bytes has
  // two, at 16 and 20.
  for (size_t read = 16; read < boxSize; read += 4) {
    if (s.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The length of the EBML variable-size integer at `index`.
size_t VintSize(Bytes s, size_t index) {
  // The number of leading zero bits in the first byte, plus one, is the length: 0x84 gives 1 and
  // 0x40 gives 2. It stops at 8, also for a zero byte. The caller must make sure that `index` is
  // in range.
  uint8_t mask = 0x80;
  size_t size = 1;
  while (size < 8 && (At(s, index) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// `pattern` at `offset` after any number of zero bytes.
bool MatchesPadded(Bytes s, size_t offset, Bytes pattern) {
  while (offset < s.size() && s[offset] == '\0') ++offset;
  // The length test comes first, since substr throws when the offset is past the end.
  return offset + pattern.size() <= s.size() && s.substr(offset, pattern.size()) == pattern;
}

// An EBML document whose DocType (element 0x4282) is "webm".
bool IsWebM(Bytes s) {
  if (s.size() < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // Looks for the element by its two id bytes instead of parsing the elements before it, and gives
  // up at offset 38.
  for (size_t iter = 4; iter < s.size() && iter < 38; ++iter) {
    if (iter + 1 < s.size() && At(s, iter) == 0x42 && At(s, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= s.size()) return false;
      // Steps over the size field to the string itself: in 42 82 84 77 65 62 6D the size 84 takes
      // one byte and "webm" follows.
      iter += VintSize(s, iter);
      if (iter + 4 >= s.size()) return false;
      if (MatchesPadded(s, iter, "webm")) return true;
    }
  }
  return false;
}

// Indexed by the header's four-bit rate field. Fifteen entries are enough because MatchesMP3Header
// has already refused 15; likewise it refuses 3 for the sample rates.
constexpr std::array<uint32_t, 15> kMP3Rates = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                                112000, 128000, 160000, 192000, 224000, 256000, 320000};
constexpr std::array<uint32_t, 15> kMP25Rates = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                                 64000, 80000, 96000, 112000, 128000, 144000, 160000};
constexpr std::array<uint32_t, 3> kSampleRates = {44100, 48000, 32000};

bool MatchesMP3Header(Bytes s, size_t offset) {
  if (s.size() < offset + 4) return false;
  // A frame starts with eleven set bits: all of the first byte and the top three of the second.
  if (At(s, offset) != 0xFF || (At(s, offset + 1) & 0xE0) != 0xE0) return false;
  int layer = (At(s, offset + 1) & 0x06) >> 1;
  if (layer == 0) return false;
  int bitRate = (At(s, offset + 2) & 0xF0) >> 4;
  if (bitRate == 15) return false;
  int sampleRate = (At(s, offset + 2) & 0x0C) >> 2;
  if (sampleRate == 3) return false;
  int finalLayer = 4 - layer;
  return ((finalLayer & 0x06) >> 1) != 3;
}

// Two consecutive MPEG audio frame headers, the second where the first
// frame's size says it must be.
bool IsMP3WithoutID3(Bytes s) {
  size_t offset = 0;
  if (!MatchesMP3Header(s, offset)) return false;
  int version = (At(s, offset + 1) & 0x18) >> 3;
  int bitRateIndex = (At(s, offset + 2) & 0xF0) >> 4;
  uint32_t bitRate = (version & 0x01) != 0 ? kMP25Rates[bitRateIndex] : kMP3Rates[bitRateIndex];
  uint32_t freq = kSampleRates[(At(s, offset + 2) & 0x0C) >> 2];
  int pad = (At(s, offset + 2) & 0x02) >> 1;
  size_t size = static_cast<size_t>(bitRate) * (version == 1 ? 72 : 144) / freq;
  if (pad != 0) ++size;
  // Rate index 0 gives a size of 0, or 1 with padding, and is turned away here; without this the
  // second check could land on the first header again. The upper bound keeps the next header's
  // offset within the data.
  if (size < 4 || size > s.size() - offset) return false;
  return MatchesMP3Header(s, offset + size);
}

// Tab, line feed, form feed, carriage return and escape are allowed, and so are bytes from 0x80
// up, so UTF-8 text passes. The loop variable must be unsigned, or those high bytes could turn
// negative and count as binary.
bool HasBinaryByte(Bytes s) {
  for (unsigned char c : s) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

std::string Sniff(std::string_view content) {
  // substr shortens the count by itself when the content is smaller than the limit.
  Bytes header = content.substr(0, kSniffLength);
  if (const char* t = MatchTable(header, kLeadingPatterns)) return t;
  if (const char* t = MatchTable(header, kImagePatterns)) return t;
  if (const char* t = MatchTable(header, kAudioVideoPatterns)) return t;
  if (IsMP4(header)) return "video/mp4";
  if (IsWebM(header)) return "video/webm";
  if (IsMP3WithoutID3(header)) return "audio/mpeg";
  if (const char* t = MatchTable(header, kArchivePatterns)) return t;
  // Empty content ends up here as well and is reported as text/plain.
  if (!HasBinaryByte(header)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace platform::mime
