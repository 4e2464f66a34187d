// The app's own PNG writer against cairo's: the same pixels read back, in the
// same colour type, for surfaces of every kind of alpha.
#include "app/system/png_thumbnail.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "app/system/share_pictures.h"

namespace app::system {
namespace {

// Pixels as read back: RGBA bytes (alpha 255 for a picture without one).
struct Decoded {
  int width = 0, height = 0;
  bool hasAlpha = false;
  // Rows are packed without padding, four bytes a pixel, so two pictures compare with a plain
  // vector equality.
  std::vector<unsigned char> rgba;
};

Decoded Decode(const std::string& png) {
  Decoded out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // The close comes before `&& ok` so that it runs even after a failed write: a loader has to be
  // closed before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  // The loader owns this pixbuf, so the pixels are copied out before the unref below.
  GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (p) {
    out.width = gdk_pixbuf_get_width(p);
    out.height = gdk_pixbuf_get_height(p);
    out.hasAlpha = gdk_pixbuf_get_has_alpha(p);
    const int channels = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        // Rows start `stride` bytes apart, which can be more than width * channels, and a pixel is
        // three bytes when there is no alpha.
        const guchar* s = px + y * stride + x * channels;
        out.rgba.insert(out.rgba.end(), {s[0], s[1], s[2], out.hasAlpha ? s[3] : guchar{255}});
      }
    }
  }
  g_object_unref(loader);
  return out;
}

// The pixels as the widget program reads its pictures (GDK's own loader),
// premultiplied; empty when the bytes do not load.
std::vector<unsigned char> AsTheWidgetReadsIt(const std::string& png) {
  GBytes* bytes = g_bytes_new(png.data(), png.size());
  GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr);
  g_bytes_unref(bytes);
  if (!texture) return {};
  const int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
  std::vector<unsigned char> out(static_cast<size_t>(w) * h * 4);
  gdk_texture_download(texture, out.data(), static_cast<gsize>(w) * 4);
  g_object_unref(texture);
  return out;
}

std::string CairoWritten(cairo_surface_t* surface) {
  // The writer may hand over the file in several pieces, so each is appended.
  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  return png;
}

uint32_t Noise(uint32_t& state) {
  // Arithmetic wraps modulo 2^32. Multiplier and increment are both odd, so the lowest bit merely
  // alternates; callers that need only a few bits take the high ones.
  state = state * 1664525u + 1013904223u;
  return state;
}

TEST(EncodePNG, ReadsBackAsCairosOwnWriterGivesIt) {
  struct Case {
    const char* name;
    cairo_format_t format;
    int width, height;
    // The seed comes by reference so that noise moves on from pixel to pixel; an empty function
    // means the surface is drawn instead.
    std::function<uint32_t(int x, int y, uint32_t& seed)> pixel;  // native-endian, premultiplied
  };
  const Case cases[] = {
      {"opaque gradient", CAIRO_FORMAT_ARGB32, 37, 23,
       [](int x, int y, uint32_t&) { return 0xFF000000u | uint32_t(x * 6) << 16 | uint32_t(y * 11) << 8 | 0x40u; }},
      {"translucent, every alpha", CAIRO_FORMAT_ARGB32, 16, 16,
       [](int x, int y, uint32_t&) {
         uint32_t a = uint32_t(y * 16 + x);
         // Each alpha from 0 to 255 occurs once, with no colour above it. At x 0, y 8 alpha is 128
         // and red 96, which unpremultiplies to (96 * 255 + 64) / 128 = 191.
         return a << 24 | (a * 3 / 4) << 16 | (a / 2) << 8 | (a / 5);
       }},
      {"transparent with colour left in it", CAIRO_FORMAT_ARGB32, 9, 5, [](int, int, uint32_t&) { return 0x00FF8040u; }},
      {"noise, colour above alpha too", CAIRO_FORMAT_ARGB32, 128, 128, [](int, int, uint32_t& s) { return Noise(s); }},
      {"a drawn composite", CAIRO_FORMAT_ARGB32, 128, 128, nullptr},
      {"RGB24 noise", CAIRO_FORMAT_RGB24, 31, 17, [](int, int, uint32_t& s) { return Noise(s); }},
      {"one pixel", CAIRO_FORMAT_ARGB32, 1, 1, [](int, int, uint32_t&) { return 0x80402010u; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cairo_surface_t* surface = cairo_image_surface_create(c.format, c.width, c.height);
    ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    if (c.pixel) {
      // Cairo wants a flush before its pixels are written directly, and to be told they are dirty
      // afterwards.
      cairo_surface_flush(surface);
      unsigned char* data = cairo_image_surface_get_data(surface);
      const int stride = cairo_image_surface_get_stride(surface);
      // Seeded afresh for each case, so a case's pixels don't depend on those before it.
      uint32_t seed = 7;
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          uint32_t v = c.pixel(x, y, seed);
          std::memcpy(data + y * stride + x * 4, &v, sizeof v);
        }
      }
      cairo_surface_mark_dirty(surface);
    } else {
      drawGroupPicture({{{}, "Ann Lee"}, {{}, "Bo"}, {{}, "Cy Dee"}}, surface);
    }
    auto ours = encodePNG(surface);
    std::string theirs = CairoWritten(surface);
    cairo_surface_destroy(surface);
    // Stops here on an empty result, which the next line would dereference.
    ASSERT_TRUE(ours);
    Decoded a = Decode(*ours), b = Decode(theirs);
    // Checked against the case and not the other decode: two pictures that both failed to load
    // would be equal, with width 0.
    ASSERT_EQ(a.width, c.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.hasAlpha, b.hasAlpha);
    EXPECT_EQ(a.rgba, b.rgba);
    auto widget = AsTheWidgetReadsIt(*ours);
    // Two failed loads would also compare equal, both being empty.
    EXPECT_FALSE(widget.empty());
    EXPECT_EQ(widget, AsTheWidgetReadsIt(theirs));
  }
}

// What zlib's format holds, through libdeflate's decoder (which rejects an
// incomplete or overfull code); none when it does not decode.
std::optional<std::string> Inflate(const std::string& zlib, size_t size) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string out(size, '\0');
  size_t got = 0;
  const auto result = libdeflate_zlib_decompress(d, zlib.data(), zlib.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  // Since `got` is passed, the decoder accepts output shorter than the buffer, so the size is
  // checked here.
  if (result != LIBDEFLATE_SUCCESS || got != size) return std::nullopt;
  return out;
}

TEST(ZlibRuns, DecodesToItsInput) {
  struct Case {
    const char* name;
    std::function<std::string()> data;
  };
  // Counts that grow as Fibonacci's numbers: the optimal code's longest
  // lengths are far over deflate's 15 bits.
  auto fibonacci = [] {
    std::string out;
    uint64_t a = 1, b = 1;
    // The pair copies both old values before `tie` assigns them. The counts go 1, 1, 2, 3, 5 and
    // so on.
    for (int symbol = 0; symbol < 24; ++symbol, std::tie(a, b) = std::pair(b, a + b)) {
      // Alternating between two byte values keeps equal bytes apart, so nothing turns into a run
      // and the literal counts stay steep enough to make CodeLengths halve them and build again.
      for (uint64_t i = 0; i < a; ++i) out.push_back(static_cast<char>(symbol * 2 + (i % 2) * 100));
    }
    return out;
  };
  // A run starts after a literal of its byte: 1000 zeros become one literal and runs of 258, 258,
  // 258 and 225. Likewise three c's stay literals, four d's give the shortest run, 3, and 259 e's
  // the longest, 258.
  const Case cases[] = {
      {"nothing", [] { return std::string(); }},
      {"one byte", [] { return std::string("x"); }},
      {"one byte again and again, longer than a run", [] { return std::string(1000, '\0'); }},
      {"runs of two, three, four and 258",
       [] { return "a" + std::string(2, 'b') + std::string(3, 'c') + std::string(4, 'd') + std::string(259, 'e'); }},
      {"every byte", [] {
         std::string out;
         // Neighbours always differ, so this is literals alone, each value counted three times.
         for (int i = 0; i < 256 * 3; ++i) out.push_back(static_cast<char>(i));
         return out;
       }},
      {"noise", [] {
         std::string out;
         uint32_t seed = 3;
         for (int i = 0; i < 70'000; ++i) out.push_back(static_cast<char>(Noise(seed) >> 24));
         return out;
       }},
      {"few bytes in many runs", [] {
         std::string out;
         // Pieces are 0 to 15 bytes of the values 0 to 3; neighbouring pieces of one value join
         // into longer runs.
         uint32_t seed = 5;
         while (out.size() < 50'000) out.append(Noise(seed) >> 28, static_cast<char>(Noise(seed) >> 30));
         return out;
       }},
      {"lengths far over 15 bits", fibonacci},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = c.data();
    const std::string zlib = zlibRuns(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // A failed decode is nullopt, which differs even from the empty input's empty string.
    EXPECT_EQ(Inflate(zlib, data.size()), data);
  }
}

}  // namespace
}  // namespace app::system
