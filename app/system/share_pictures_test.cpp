// The group composites drawn through each tile's mask against the same
// composites drawn through the circle's and each oval's clips, as they were
// drawn before: the pixels must not change.
#include "app/system/share_pictures.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "app/system/png_thumbnail.h"
#include "app/widgets/avatar_drawing.h"

namespace app::system {
namespace {

using Texture = Glib::RefPtr<Gdk::Texture>;

const bool kTextureWrappers = (Gtk::init_gtkmm_internals(), true);

// A picture of `width` x `height` with every channel and alpha varying.
Texture Noise(int width, int height, int seed, bool opaque) {
  std::string rgba(static_cast<size_t>(width) * height * 4, '\0');
  uint32_t state = 12345u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < rgba.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    rgba[i] = static_cast<char>(opaque && i % 4 == 3 ? 0xFF : state >> 24);
  }
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkTexture* t = gdk_memory_texture_new(width, height, GDK_MEMORY_R8G8B8A8, bytes, static_cast<gsize>(width) * 4);
  g_bytes_unref(bytes);
  return Glib::wrap(t);
}

// A smooth picture, as photos mostly are.
Texture Gradient(int width, int height) {
  std::string rgba(static_cast<size_t>(width) * height * 4, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<char>(x * 255 / width);
      p[1] = static_cast<char>(y * 255 / height);
      p[2] = static_cast<char>((x + y) % 256);
      p[3] = static_cast<char>(0xFF);
    }
  }
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkTexture* t = gdk_memory_texture_new(width, height, GDK_MEMORY_R8G8B8A8, bytes, static_cast<gsize>(width) * 4);
  g_bytes_unref(bytes);
  return Glib::wrap(t);
}

// The composite as it was drawn: the circle clipped, then each tile drawn by
// widgets::drawAvatar, which clips to the tile's oval and paints the scaled
// picture.
std::vector<unsigned char> DrawnThroughClips(const std::vector<PictureSource::Tile>& tiles, int side) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(surface);
  cairo_save(cr);
  cairo_translate(cr, side / 2.0, side / 2.0);
  cairo_scale(cr, side / 2.0, side / 2.0);
  cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_restore(cr);
  cairo_clip(cr);
  auto layout = GroupTiles(static_cast<int>(tiles.size()), side);
  for (size_t i = 0; i < layout.size(); ++i) {
    const Tile& t = layout[i];
    cairo_save(cr);
    widgets::drawAvatar(cr, tiles[i].image ? tiles[i].image->gobj() : nullptr, tiles[i].name, t.x - t.side / 2,
                        t.y - t.side / 2, t.side, t.side, t.side);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const auto* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> out(data, data + static_cast<size_t>(stride) * side);
  cairo_surface_destroy(surface);
  return out;
}

std::vector<unsigned char> DrawnThroughMasks(const std::vector<PictureSource::Tile>& tiles, int side,
                                             ScaledTiles* scaled = nullptr) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  EXPECT_TRUE(drawGroupPicture(tiles, surface, scaled));
  const int stride = cairo_image_surface_get_stride(surface);
  const auto* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> out(data, data + static_cast<size_t>(stride) * side);
  cairo_surface_destroy(surface);
  return out;
}

// The pixels that differ: how many, by how much at most, the first one.
std::string Differences(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int side) {
  if (a.size() != b.size()) return "sizes differ";
  size_t count = 0, first = a.size();
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    ++count;
    first = std::min(first, i);
    most = std::max(most, std::abs(int(a[i]) - int(b[i])));
  }
  if (count == 0) return "";
  const size_t stride = a.size() / static_cast<size_t>(side);
  return std::to_string(count) + " bytes differ, by up to " + std::to_string(most) + ", the first at (" +
         std::to_string(first % stride / 4) + ", " + std::to_string(first / stride) + ")";
}

// A PNG's pixels as cairo reads them: premultiplied ARGB32 rows.
std::vector<unsigned char> Decoded(const std::string& png) {
  struct Reading {
    const std::string& bytes;
    size_t at = 0;
  } reading{png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reading*>(closure);
        if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes.data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reading);
  std::vector<unsigned char> out;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface),
                                                       cairo_image_surface_get_height(surface));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(argb);
    const auto* data = cairo_image_surface_get_data(argb);
    out.assign(data, data + static_cast<size_t>(cairo_image_surface_get_stride(argb)) *
                                 cairo_image_surface_get_height(argb));
    cairo_surface_destroy(argb);
  }
  cairo_surface_destroy(surface);
  return out;
}

TEST(SharePictures, CompositesKeepThePixelsOfTheClippedDrawing) {
  struct Case {
    const char* name;
    std::vector<PictureSource::Tile> tiles;
  };
  const Texture photo = Gradient(100, 100), big = Noise(512, 512, 1, false), wide = Noise(300, 100, 2, true),
                tall = Noise(7, 13, 3, false), dot = Noise(1, 1, 4, false), same = Noise(100, 100, 5, true);
  ASSERT_TRUE(kTextureWrappers && photo && big && wide && tall && dot && same);
  const Case cases[] = {
      {"three photos", {{photo, "A"}, {same, "B"}, {photo, "C"}}},
      {"three with initials between", {{photo, "Ann Lee"}, {{}, "Bo"}, {same, "Cy Dee"}}},
      {"two pictures", {{big, "A"}, {wide, "B"}}},
      {"two, initials first", {{{}, "Ann"}, {tall, "B"}}},
      {"a large picture with alpha", {{big, "A"}, {big, "B"}, {big, "C"}}},
      {"wide, tall and one pixel", {{wide, "A"}, {tall, "B"}, {dot, "C"}}},
      {"initials, then pictures", {{{}, "Ann"}, {{}, "Bo"}, {same, "C"}}},
      {"a picture between initials", {{{}, "Ann"}, {photo, "B"}, {{}, "Cy"}}},
      {"initials alone", {{{}, "Ann Lee"}, {{}, "Bo"}, {{}, "Cy Dee"}}},
  };
  for (int side : {128, 64, 37, 200}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(side));
      // Twice: the second draws through the masks made by the first, and
      // through the scaled tiles kept by the first.
      ScaledTiles scaled;
      for (int round = 0; round < 2; ++round) {
        const auto clipped = DrawnThroughClips(c.tiles, side);
        EXPECT_EQ(Differences(DrawnThroughMasks(c.tiles, side), clipped, side), "");
        EXPECT_EQ(Differences(DrawnThroughMasks(c.tiles, side, &scaled), clipped, side), "") << "round " << round;
      }
    }
  }
  // What a publication writes: decoded, the composite drawn through clips.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = RenderPicture({{}, c.tiles});
    ASSERT_TRUE(png);
    EXPECT_EQ(Differences(Decoded(*png), DrawnThroughClips(c.tiles, kThumbnailSide), kThumbnailSide), "");
    ScaledTiles scaled;
    EXPECT_EQ(RenderPicture({{}, c.tiles}, &scaled), png);
  }
}

// A member in the same place of several composites is scaled once; in
// another place, or in a composite of another layout, once more. Tiles stay
// while their picture is retained.
TEST(SharePictures, AMemberIsScaledOnceForEachPlace) {
  const Texture ann = Gradient(100, 100), bo = Noise(90, 90, 6, true), cy = Noise(100, 100, 7, false);
  ScaledTiles scaled;
  const std::vector<std::vector<PictureSource::Tile>> publication = {
      {{ann, "Ann"}, {bo, "Bo"}, {cy, "Cy"}},
      {{ann, "Ann"}, {cy, "Cy"}, {bo, "Bo"}},  // Ann in the same place, the others swapped
      {{ann, "Ann"}, {bo, "Bo"}, {cy, "Cy"}},  // all three as in the first
      {{ann, "Ann"}, {bo, "Bo"}},              // another layout
  };
  for (const auto& tiles : publication) {
    EXPECT_EQ(Differences(DrawnThroughMasks(tiles, 128, &scaled), DrawnThroughClips(tiles, 128), 128), "");
  }
  EXPECT_EQ(scaled.scaled(), 7u);  // Ann once, Bo and Cy twice each, then Ann and Bo in two tiles
  EXPECT_EQ(scaled.kept(), 7u);
  scaled.retain({ann->gobj()});
  EXPECT_EQ(scaled.kept(), 2u);
  DrawnThroughMasks(publication[0], 128, &scaled);
  EXPECT_EQ(scaled.scaled(), 9u);  // Bo and Cy drawn again, Ann kept
}

}  // namespace
}  // namespace app::system
