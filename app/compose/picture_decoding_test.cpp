// Reading files whole, and decoding pictures small: JPEG thumbnails straight
// from libjpeg match what the general loader makes of the same file (size,
// orientation, colours), and what that path does not take is still decoded
// by the loader.
#include "app/compose/picture_decoding.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace app::compose {
namespace {

TEST(ReadRegularFile, ReadsEveryByteWhateverTheStatedSize) {
  testkit::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{300001}}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = char(i * 31 + i / 7);
    const auto file = dir.path() / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << content;
    auto read = readRegularFile(file);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, content) << size;
  }
  // Files of the proc file system state a size of 0 and still have content.
  auto status = readRegularFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

// An APP1 segment's content with one directory entry (tag, type, count, value).
std::string Exif(bool little, uint16_t tag, uint16_t type, uint32_t count, uint16_t value) {
  auto put16 = [&](std::string& s, uint32_t v) {
    s += little ? char(v & 0xFF) : char(v >> 8);
    s += little ? char(v >> 8) : char(v & 0xFF);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, little ? v & 0xFFFF : v >> 16);
    put16(s, little ? v >> 16 : v & 0xFFFF);
  };
  std::string s("Exif\0\0", 6);
  s += little ? "II" : "MM";
  put16(s, 42);
  put32(s, 8);
  put16(s, 2);  // two entries: another tag first
  put16(s, 0x010F), put16(s, 2), put32(s, 4), put32(s, 0);
  put16(s, tag), put16(s, type), put32(s, count), put16(s, value), put16(s, 0);
  put32(s, 0);
  return s;
}

TEST(ExifOrientation, ReadsTheFirstDirectorysOrientation) {
  struct Case {
    const char* name;
    std::string app1;
    int orientation;
  } cases[] = {
      {"big-endian 6", Exif(false, 0x0112, 3, 1, 6), 6},
      {"little-endian 8", Exif(true, 0x0112, 3, 1, 8), 8},
      {"little-endian 3", Exif(true, 0x0112, 3, 1, 3), 3},
      {"upright", Exif(false, 0x0112, 3, 1, 1), 1},
      {"0 is none", Exif(false, 0x0112, 3, 1, 0), 1},
      {"9 is none", Exif(true, 0x0112, 3, 1, 9), 1},
      {"not a short", Exif(false, 0x0112, 4, 1, 6), 1},
      {"no value", Exif(false, 0x0112, 3, 0, 6), 1},
      {"another tag", Exif(false, 0x0132, 3, 1, 6), 1},
      {"cut inside the entry", Exif(false, 0x0112, 3, 1, 6).substr(0, 6 + 8 + 2 + 12 + 6), 1},
      {"no Exif name", Exif(false, 0x0112, 3, 1, 6).substr(6), 1},
      {"XMP", std::string("http://ns.adobe.com/xap/1.0/\0", 29), 1},
      {"empty", "", 1},
      {"only the name", std::string("Exif\0\0", 6), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(exifOrientation(c.app1), c.orientation) << c.name;

  // Byte order marks other than II and MM, a wrong magic number and a
  // directory past the end are no EXIF data.
  std::string wrongOrder = Exif(false, 0x0112, 3, 1, 6);
  wrongOrder[6] = 'X';
  std::string wrongMagic = Exif(false, 0x0112, 3, 1, 6);
  wrongMagic[9] = 43;
  std::string farDirectory = Exif(false, 0x0112, 3, 1, 6);
  farDirectory[13] = char(0xF0);
  for (const auto& s : {wrongOrder, wrongMagic, farDirectory}) EXPECT_EQ(exifOrientation(s), 1);
}

using Rgb = std::array<int, 3>;

// A picture encoded as JPEG by GdkPixbuf, each pixel's colour from `colour`.
template <typename Colour>
std::string PixbufJpeg(int w, int h, Colour colour) {
  Pixbuf p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h));
  for (int y = 0; y < h; ++y) {
    guchar* row = gdk_pixbuf_get_pixels(p.get()) + size_t(y) * size_t(gdk_pixbuf_get_rowstride(p.get()));
    for (int x = 0; x < w; ++x) {
      const Rgb c = colour(x, y);
      for (int i = 0; i < 3; ++i) row[x * 3 + i] = guchar(c[size_t(i)]);
    }
  }
  gchar* buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p.get(), &buf, &size, "jpeg", nullptr, "quality", "95", nullptr));
  std::string bytes(buf, size);
  g_free(buf);
  return bytes;
}

// A JPEG written by libjpeg itself, for colour spaces GdkPixbuf does not write.
std::string LibjpegJpeg(int w, int h, J_COLOR_SPACE space, int components) {
  jpeg_compress_struct c;
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(size_t(w * components));
  while (c.next_scanline < c.image_height) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = JSAMPLE((i * 7 + c.next_scanline * 3) & 0xFF);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return bytes;
}

// The same JPEG with an EXIF segment stating `orientation` after its start.
std::string WithOrientation(std::string jpeg, int orientation) {
  const std::string payload = Exif(false, 0x0112, 3, 1, uint16_t(orientation));
  const size_t length = payload.size() + 2;
  return jpeg.insert(2, std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload);
}

Rgb PixelAt(GdkPixbuf* p, int x, int y) {
  const guchar* px = gdk_pixbuf_get_pixels(p) + size_t(y) * size_t(gdk_pixbuf_get_rowstride(p)) +
                     size_t(x) * size_t(gdk_pixbuf_get_n_channels(p));
  return {px[0], px[1], px[2]};
}

int Distance(const Rgb& a, const Rgb& b) {
  int d = 0;
  for (size_t i = 0; i < 3; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

TEST(JpegThumbnail, IsTurnedAsTheLoaderTurnsTheWholePicture) {
  // Four quarters of different colours: any turn or mirror moves them.
  const std::string quarters = PixbufJpeg(64, 32, [](int x, int y) {
    static constexpr Rgb kColours[] = {{230, 20, 20}, {20, 200, 20}, {20, 20, 230}, {240, 240, 240}};
    return kColours[(x < 32 ? 0 : 1) + (y < 16 ? 0 : 2)];
  });
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string bytes = WithOrientation(quarters, orientation);
    const Pixbuf whole = decodePicture(bytes);
    ASSERT_TRUE(whole);
    for (int maxSide : {16, 12}) {  // a quarter of the size, and shrunk from there
      SCOPED_TRACE(testing::Message() << "orientation " << orientation << ", bound " << maxSide);
      const Pixbuf small = decodePicture(bytes, maxSide);
      ASSERT_TRUE(small);
      const int w = gdk_pixbuf_get_width(small.get()), h = gdk_pixbuf_get_height(small.get());
      EXPECT_EQ(w, orientation <= 4 ? maxSide : maxSide / 2);
      EXPECT_EQ(h, orientation <= 4 ? maxSide / 2 : maxSide);
      const int W = gdk_pixbuf_get_width(whole.get()), H = gdk_pixbuf_get_height(whole.get());
      for (int qx : {1, 3}) {
        for (int qy : {1, 3}) {
          const Rgb want = PixelAt(whole.get(), W * qx / 4, H * qy / 4);
          EXPECT_LE(Distance(PixelAt(small.get(), w * qx / 4, h * qy / 4), want), 40) << qx << "," << qy;
        }
      }
    }
  }
}

TEST(JpegThumbnail, LooksLikeTheWholePictureScaledDown) {
  auto smooth = [](int w, int h) {
    return [w, h](int x, int y) {
      return Rgb{x * 255 / w, y * 255 / h, 128 + int(100 * std::sin(x * 0.02) * std::cos(y * 0.03))};
    };
  };
  struct Case {
    int w, h, maxSide, thumbW, thumbH;
  } cases[] = {
      {960, 640, 360, 360, 240},    // decoded at a half, then shrunk
      {2880, 1920, 360, 360, 240},  // decoded at an eighth: the bound itself
      {700, 300, 360, 360, 154},    // a half would be too small: whole, then shrunk
      {200, 100, 360, 200, 100},    // small enough as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const std::string bytes = PixbufJpeg(c.w, c.h, smooth(c.w, c.h));
    const Pixbuf small = decodePicture(bytes, c.maxSide);
    ASSERT_TRUE(small);
    ASSERT_EQ(gdk_pixbuf_get_width(small.get()), c.thumbW);
    ASSERT_EQ(gdk_pixbuf_get_height(small.get()), c.thumbH);
    const Pixbuf whole = decodePicture(bytes);
    const Pixbuf reference(gdk_pixbuf_scale_simple(whole.get(), c.thumbW, c.thumbH, GDK_INTERP_BILINEAR));
    double total = 0;
    int worst = 0;
    for (int y = 0; y < c.thumbH; ++y) {
      for (int x = 0; x < c.thumbW; ++x) {
        const int d = Distance(PixelAt(small.get(), x, y), PixelAt(reference.get(), x, y));
        total += d;
        worst = std::max(worst, d);
      }
    }
    EXPECT_LE(total / (c.thumbW * c.thumbH), 2.0);
    EXPECT_LE(worst, 12);
  }
}

TEST(JpegThumbnail, OtherJpegsAreDecodedOrRefused) {
  const std::string photo = PixbufJpeg(320, 240, [](int x, int y) { return Rgb{x * 4 % 256, y * 5 % 256, x * y % 256}; });
  std::string huge = photo;  // the same data, its frame header stating 20000 × 20000
  const size_t frame = huge.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  huge.replace(frame + 5, 4, "\x4E\x20\x4E\x20");
  struct Case {
    const char* name;
    std::string bytes;
    bool picture;
  } cases[] = {
      {"grey", LibjpegJpeg(64, 48, JCS_GRAYSCALE, 1), true},
      {"CMYK", LibjpegJpeg(64, 48, JCS_CMYK, 4), true},
      {"cut in half", photo.substr(0, photo.size() / 2), true},  // inside the picture data
      {"too many pixels", huge, false},
      {"only the signature", std::string("\xFF\xD8\xFF\xE0 not a picture"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixbuf small = decodePicture(c.bytes, 16);
    ASSERT_EQ(bool(small), c.picture);
    if (!small) continue;
    EXPECT_EQ(gdk_pixbuf_get_width(small.get()), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(small.get()), 12);
  }
  // Grey stays grey: the same level in all three channels.
  const Pixbuf grey = decodePicture(cases[0].bytes, 16);
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      const Rgb p = PixelAt(grey.get(), x, y);
      ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace app::compose
