/*
 * Checks the core's size reader against image files and damaged headers. The good cases compare
 * exact sizes; the bad ones are cut or patched copies of the same files, or short hand-written
 * byte strings, and must give no size.
 */
#include "platform/mime/image_size.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::mime {
namespace {

using namespace std::string_literals;

// A file that cannot be opened gives an empty string, which is why the first test asserts that the
// data is not empty before reading a size.
std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(std::getenv("ORVANE_TESTDATA")) + "/images/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ImageSize, ReadsTheHeaderOfEachFormat) {
  const struct {
    const char* file;
    ImageSize want;
  } cases[] = {
      {"wide_1000x500.png", {1000, 500}},
      {"tall_300x900.gif", {300, 900}},
      {"small_300x200.jpg", {300, 200}},  // after APP0, a comment and a fill byte
      {"progressive_640x480.jpg", {640, 480}},
  };
  for (const auto& c : cases) {
    const std::string data = Fixture(c.file);
    ASSERT_FALSE(data.empty()) << c.file;
    auto size = ImageSizeOf(data);
    ASSERT_TRUE(size) << c.file;
    EXPECT_EQ(*size, c.want) << c.file;
  }
}

TEST(ImageSize, HeadersCutShortOrOtherDataGiveNone) {
  const std::string png = Fixture("wide_1000x500.png");
  const std::string jpeg = Fixture("small_300x200.jpg");
  // The PNG cut at 20 keeps the width but loses the height. The JPEG cut six bytes after its frame
  // marker starts ends halfway through the height. The s suffix keeps the zero bytes in the
  // literals.
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, world"},
      {"png cut inside IHDR", png.substr(0, 20)},
      {"png whose first chunk is not IHDR", png.substr(0, 12) + "IDAT" + png.substr(16)},
      {"gif without its size", "GIF89a\x01\x00"s},
      {"jpeg cut before its frame", jpeg.substr(0, 30)},
      {"jpeg cut inside its frame", jpeg.substr(0, jpeg.find("\xFF\xC0"s) + 6)},
      {"jpeg whose scan comes first", "\xFF\xD8\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00"s},
      {"jpeg segment length below two", "\xFF\xD8\xFF\xE0\x00\x01\xFF\xC0\x00\x11\x08\x00\x10\x00\x10"s},
      {"jpeg with garbage between segments", "\xFF\xD8\x00\xFF\xC0\x00\x11\x08\x00\x10\x00\x10"s},
      // A segment whose length runs past the end must not be followed.
      {"jpeg segment longer than the data", "\xFF\xD8\xFF\xE0\xFF\xF0"s},
  };
  for (const auto& c : cases) EXPECT_FALSE(ImageSizeOf(c.data)) << c.name;
}

}  // namespace
}  // namespace platform::mime
