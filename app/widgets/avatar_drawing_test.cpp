/*
 * Checks the cairo path of avatar drawing by painting into a small in-memory surface and reading
 * single pixels back, along with the size and weight of the initials' font. The snapshot functions
 * are not exercised here.
 */
#include "app/widgets/avatar_drawing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace app::widgets {
namespace {

// Owns a square ARGB32 surface and a context on it. Cairo clears new image surfaces to
// transparent, so a pixel that reads 0 was never painted.
struct Surface {
  cairo_surface_t* surface;
  cairo_t* cr;
  explicit Surface(int side)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side)), cr(cairo_create(surface)) {}
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // The pixel at (x, y) as premultiplied ARGB.
  uint32_t At(int x, int y) {
    // Pending drawing has to reach the memory before it is read directly, and rows are a stride
    // apart, which cairo chooses.
    cairo_surface_flush(surface);
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    uint32_t px;
    std::memcpy(&px, row + x * 4, 4);
    return px;
  }
};

GdkTexture* RedTexture(int w, int h) {
  std::vector<guchar> pixels(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 0xFF;      // R
    pixels[i + 3] = 0xFF;  // A
  }
  // g_bytes_new copies the pixels, so the vector may go; the texture holds its own reference to
  // the bytes. The caller unrefs the texture.
  GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
  GdkTexture* t = gdk_memory_texture_new(w, h, GDK_MEMORY_R8G8B8A8, bytes, static_cast<gsize>(w) * 4);
  g_bytes_unref(bytes);
  return t;
}

TEST(DrawAvatar, InitialsFontFollowsTheSide) {
  // Pango stores whole units: 25.6 × 1024 is 26214.4, kept as 26214, hence the tolerance.
  const std::pair<double, double> cases[] = {{20, 8}, {64, 25.6}};
  for (const auto& [side, px] : cases) {
    PangoFontDescription* font = avatarInitialsFont(side);
    EXPECT_TRUE(pango_font_description_get_size_is_absolute(font));
    EXPECT_NEAR(pango_font_description_get_size(font) / double(PANGO_SCALE), px, 0.01) << side;
    EXPECT_EQ(pango_font_description_get_weight(font), PANGO_WEIGHT_MEDIUM);
    pango_font_description_free(font);
  }
}

TEST(DrawAvatar, GreyDiscWithoutAPictureOnlyThePictureWithOne) {
  {
    Surface s(64);
    EXPECT_TRUE(drawAvatar(s.cr, nullptr, "Ada Lovelace", 0, 0, 64, 64, 64));
    EXPECT_EQ(s.At(0, 0), 0u);                    // outside the oval: untouched
    // 0.6 × 255 is 153, or 0x99. The point lies inside the oval near its left edge, clear of the
    // centred initials.
    EXPECT_EQ(s.At(4, 32), 0xFF999999u);          // the grey disc (white 0.6)
  }
  {
    Surface s(64);
    GdkTexture* red = RedTexture(8, 8);
    EXPECT_TRUE(drawAvatar(s.cr, red, "Ada Lovelace", 0, 0, 64, 64, 64));
    g_object_unref(red);
    EXPECT_EQ(s.At(0, 0), 0u);
    EXPECT_EQ(s.At(32, 32), 0xFFFF0000u);  // the picture, no initials over it
    EXPECT_EQ(s.At(4, 32), 0xFFFF0000u);   // and no grey disc
  }
}

}  // namespace
}  // namespace app::widgets
