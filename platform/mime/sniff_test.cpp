/*
 * Feeds a table of byte strings to Sniff and compares each answer with the expected MIME type. The
 * rows cover signatures that match, near misses that must fall through to the text or binary
 * answer, and the edge of the 512-byte window. Many inputs contain NUL bytes, so they are
 * std::string literals: the s suffix keeps the full length where a plain C string would end at the
 * first NUL.
 */
#include "platform/mime/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::mime {
namespace {

using namespace std::string_literals;

// An MPEG audio frame header (version bits 11, bit-rate index 9, 44.1 kHz).
// The sniffing rule reads the bit rate of such a header from its MPEG-2.5
// table (80 kbit/s), so it expects the next header 261 bytes on.
const std::string kMP3Frame = "\xFF\xFB\x90\x00"s;

// Pads to `size` bytes in total, so whatever is appended next starts at offset `size`. The default
// fill, NUL, is a binary byte, which is why a lone MP3 frame is expected as
// application/octet-stream and not text/plain.
std::string Pad(std::string head, size_t size, char fill = '\0') {
  head.resize(size, fill);
  return head;
}

TEST(Sniff, RecognisesSignatures) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // An ftyp box starts with its whole length: 0x18 is 24 bytes, four each for size, tag, major
  // brand, version and two compatible brands, while 0x300 claims 768 bytes where 16 are given.
  // Those literals are split before "ftyp" because f is a hex digit and would join the preceding
  // \x escape.
  const Case cases[] = {
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s, "image/jpeg"},
      {"gif87", "GIF87a\x01\x00\x01\x00"s, "image/gif"},
      {"gif89", "GIF89a\x01\x00\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"bmp", "BM\x3A\x00\x00\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"wave, not webp", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x1C" "ftypisom\x00\x00\x02\x00isomiso2mp41"s, "video/mp4"},
      {"quicktime", "\x00\x00\x00\x14" "ftypqt  \x00\x00\x00\x00qt  "s, "application/octet-stream"},
      {"ftyp box longer than the data", "\x00\x00\x03\x00" "ftypmp42\x00\x00\x00\x00"s, "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm\x42\x87\x81\x04"s, "video/webm"},
      {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, "application/octet-stream"},
      {"mp3 with id3", "ID3\x04\x00\x00\x00\x00\x00\x00"s, "audio/mpeg"},
      {"mp3 frames", Pad(kMP3Frame, 261) + kMP3Frame, "audio/mpeg"},
      {"one mp3 frame", Pad(kMP3Frame, 261), "application/octet-stream"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"s, "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n"s, "application/postscript"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00"s, "application/x-gzip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/octet-stream"},  // the pattern wants "Rar "
      {"utf-16 with byte order mark", "\xFF\xFE" "h\x00i\x00"s, "text/plain"},
      {"utf-8 with byte order mark", "\xEF\xBB\xBFhello\x01"s, "text/plain"},
      {"plain text", "Hello,\tworld\r\n\x1B[0m \xC3\xA9\x0C"s, "text/plain"},
      {"empty", ""s, "text/plain"},
      {"binary", "hello\x00world"s, "application/octet-stream"},
      {"binary control byte", "abc\x1F"s, "application/octet-stream"},
      {"short prefix of a signature", "\x89PN"s, "text/plain"},
      {"binary byte after the first 512", Pad("text", 512, 'a') + "\x00"s, "text/plain"},
      {"binary byte within the first 512", Pad("text", 511, 'a') + "\x00"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sniff(c.content), c.want) << c.name;
}

}  // namespace
}  // namespace platform::mime
