// The header reader over the WebP kinds and the choice of formats; the PNG,
// GIF and JPEG cases are image_size_test.cpp's, through the core's entry point.
#include "platform/mime/picture_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>

namespace platform::mime {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Only ever lengthens: a head already longer than `size` comes back whole.
std::string Padded(std::string head, size_t size) {
  head.resize(std::max(head.size(), size), '\0');
  return head;
}

// The explicit length 15 keeps the four zero size bytes. `kind` lands at offset 15 and `body`
// starts at 16, so a body padded by 8 puts its next byte at offset 24. Padding to 30 meets the
// reader's minimum length.
std::string Riff(char kind, const std::string& body) {
  return Padded(std::string("RIFF\0\0\0\0WEBPVP8", 15) + kind + body, 30);
}

TEST(PictureHeader, WebPKinds) {
  // The extended width bytes 1F 03 00 are 799, plus one 800. The lossless bytes 63 C0 31 00 read
  // as 0x31C063: the low 14 bits are 99 and the next 14 are 199, giving 100 by 200. The lossy
  // fields are stored as they are, so a zero width stays 0.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<HeaderSize> want;
  } cases[] = {
      // Extended: 24-bit sizes minus one at 24 and 27.
      {"webp extended", Riff('X', Padded("", 8) + Bytes({0x1F, 0x03, 0x00, 0xC7, 0x00, 0x00})), HeaderSize{800, 200}},
      // Lossless: 14-bit fields minus one from offset 21.
      {"webp lossless", Riff('L', Padded("", 4) + Bytes({0x2F, 0x63, 0xC0, 0x31, 0x00})), HeaderSize{100, 200}},
      // Lossy: 14-bit sizes at 26 and 28.
      {"webp lossy", Riff(' ', Padded("", 10) + Bytes({0x40, 0x01, 0xF0, 0x00})), HeaderSize{320, 240}},
      {"webp lossy zero", Riff(' ', Padded("", 10) + Bytes({0x00, 0x00, 0xF0, 0x00})), HeaderSize{0, 240}},
      {"webp of another kind", Riff('Q', Padded("", 14)), std::nullopt},
      {"webp cut short", Riff('X', "").substr(0, 29), std::nullopt},
      {"riff without WEBPVP8", Padded(std::string("RIFF\0\0\0\0WAVEfmt ", 16), 30), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadPictureHeader(c.bytes), c.want) << c.name;
}

TEST(PictureHeader, OnlyTheChosenFormatsAreRead) {
  // Each picture has a size of its own, so a result from the wrong format shows. All but the WebP
  // are just as long as the reader needs; the JPEG stops right after its width, and its height
  // comes first, so 3 then 4 reads as 4 by 3.
  const std::string gif("GIF89a\x10\x00\x20\x00", 10);
  const std::string webp = Riff(' ', Padded("", 10) + Bytes({0x40, 0x01, 0xF0, 0x00}));
  const std::string png = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + Bytes({0, 0, 1, 0, 0, 0, 0, 2});
  const std::string jpeg = Bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x03, 0x00, 0x04});
  const struct {
    const char* name;
    // Unnamed members keep their default of true, so each row after the first turns off one format
    // and expects none for that picture alone.
    PictureFormats formats;
    std::optional<HeaderSize> gif, webp, png, jpeg;
  } cases[] = {
      {"all", {}, HeaderSize{16, 32}, HeaderSize{320, 240}, HeaderSize{256, 2}, HeaderSize{4, 3}},
      {"no gif", {.gif = false}, std::nullopt, HeaderSize{320, 240}, HeaderSize{256, 2}, HeaderSize{4, 3}},
      {"no webp", {.webp = false}, HeaderSize{16, 32}, std::nullopt, HeaderSize{256, 2}, HeaderSize{4, 3}},
      {"no png", {.png = false}, HeaderSize{16, 32}, HeaderSize{320, 240}, std::nullopt, HeaderSize{4, 3}},
      {"no jpeg", {.jpeg = false}, HeaderSize{16, 32}, HeaderSize{320, 240}, HeaderSize{256, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadPictureHeader(gif, c.formats), c.gif);
    EXPECT_EQ(ReadPictureHeader(webp, c.formats), c.webp);
    EXPECT_EQ(ReadPictureHeader(png, c.formats), c.png);
    EXPECT_EQ(ReadPictureHeader(jpeg, c.formats), c.jpeg);
  }
}

}  // namespace
}  // namespace platform::mime
