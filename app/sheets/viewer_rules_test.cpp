/*
 * Checks the viewer's sizing, view kind and title rules, its key tables, and contentsRect from the
 * image analyzer. Most tests walk a table of cases, with SCOPED_TRACE naming the row that fails.
 * Rectangles are compared with EXPECT_EQ, so the expected numbers include the offsets from
 * centring.
 */
#include "app/sheets/viewer_rules.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "app/sheets/image_analyzer.h"
#include "app/sheets/viewer_keys.h"

namespace app::sheets {
namespace {

TEST(ViewerRules, WindowFrame) {
  struct Case {
    const char* name;
    std::optional<PixelSize> pixels;
    std::optional<cells::Rect> monitor;
    cells::Rect want;
  };
  // Same size as the fallback screen, so the rows "large picture" and "no monitor" expect the same
  // rectangle.
  const cells::Rect screen{0, 0, 1440, 900};
  const Case cases[] = {
      // scale = min(1320 / 4000, 780 / 3000, 1) = 0.26
      {"large picture", PixelSize{4000, 3000}, screen, {200, 60, 1040, 780}},
      {"no pixel size", std::nullopt, screen, {270, 100, 900, 700}},
      {"below the minimum", PixelSize{100, 50}, screen, {560, 330, 320, 240}},
      {"smaller than the area", PixelSize{640, 480}, screen, {400, 210, 640, 480}},
      {"monitor not at 0,0", PixelSize{640, 480}, cells::Rect{1920, 0, 1440, 900}, {2320, 210, 640, 480}},
      {"no monitor", PixelSize{4000, 3000}, std::nullopt, {200, 60, 1040, 780}},
      // 3001 × 780 / 1999 = 1170.98 rounds to 1171
      {"rounded", PixelSize{3001, 1999}, screen, {134.5, 60, 1171, 780}},
  };
  // The position follows from the size: 1040 × 780 leaves 400 and 120 free, hence 200 and 60. A
  // monitor at x 1920 adds that to the 400 of the same picture at 0,0. In "rounded" the size is
  // rounded before centring, so (1440 − 1171) / 2 keeps its half pixel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowFrame(c.pixels, c.monitor), c.want);
  }
}

TEST(ViewerRules, ImageRect) {
  cells::Rect frame{10, 20, 400, 400};
  // The scale is min(2, 4) = 2, which gives 400 × 200; the 200 left over puts the top at 20 + 100.
  EXPECT_EQ(imageRect(PixelSize{200, 100}, frame), (cells::Rect{10, 120, 400, 200}));
  // Already as high as the frame, so the scale is 1 and the left edge is 10 + 150.
  EXPECT_EQ(imageRect(PixelSize{100, 400}, frame), (cells::Rect{160, 20, 100, 400}));
  EXPECT_EQ(imageRect(std::nullopt, frame), frame);
  EXPECT_EQ(imageRect(PixelSize{0, 100}, frame), frame);
}

TEST(ViewerRules, ViewKindAndTitle) {
  struct Case {
    const char* file;
    std::optional<PixelSize> pixels;
    ViewKind kind;
  };
  const Case kinds[] = {
      {"clip.mp4", PixelSize{1920, 1080}, ViewKind::movie},
      {"clip.MOV", PixelSize{640, 480}, ViewKind::movie},
      {"photo.jpg", PixelSize{640, 480}, ViewKind::picture},
      {"photo.unknownext", PixelSize{640, 480}, ViewKind::picture},
      {"photo", PixelSize{640, 480}, ViewKind::picture},
      {"report.pdf", std::nullopt, ViewKind::file},
      {"photo.jpg", std::nullopt, ViewKind::file},
  };
  // The pixel size decides first: "photo.jpg" without one is a file. With one, an unknown or
  // absent extension still gives a picture, and "clip.MOV" needs the type lookup to accept
  // capitals.
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(viewKind({std::filesystem::path("/m") / c.file, "T", c.pixels}), c.kind);
  }
  EXPECT_EQ(viewerTitle("Title", 0, 1), "Title");
  EXPECT_EQ(viewerTitle("Title", 2, 5), "Title (3 of 5)");
  EXPECT_EQ(viewerTitle("Title", 0, 2), "Title (1 of 2)");
}

TEST(ViewerKeys, Table) {
  struct Case {
    const char* name;
    unsigned keyval, state;
    std::optional<ViewerKey> key;
    std::optional<Zoom> zoom;
  };
  const unsigned ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_ALT_MASK, super = GDK_SUPER_MASK;
  const Case cases[] = {
      {"Escape", GDK_KEY_Escape, 0, ViewerKey::escape, {}},
      {"Space", GDK_KEY_space, 0, ViewerKey::space, {}},
      {"Left", GDK_KEY_Left, 0, ViewerKey::left, {}},
      {"Shift-Right", GDK_KEY_Right, shift, ViewerKey::right, {}},
      {"Ctrl-Right", GDK_KEY_Right, ctrl, {}, {}},
      {"Alt-Left", GDK_KEY_Left, alt, {}, {}},
      {"Super-Space", GDK_KEY_space, super, {}, {}},
      {"Ctrl-0", GDK_KEY_0, ctrl, {}, Zoom::actualSize},
      {"Ctrl-=", GDK_KEY_equal, ctrl, {}, Zoom::zoomIn},
      {"Ctrl-Shift-+", GDK_KEY_plus, ctrl | shift, {}, Zoom::zoomIn},
      {"Ctrl--", GDK_KEY_minus, ctrl, {}, Zoom::zoomOut},
      {"Ctrl-Alt-=", GDK_KEY_equal, ctrl | alt, {}, {}},
      {"Ctrl-Super-0", GDK_KEY_0, ctrl | super, {}, {}},
      {"plain =", GDK_KEY_equal, 0, {}, {}},
      {"Ctrl-a", GDK_KEY_a, ctrl, {}, {}},
  };
  // Each row runs through both functions, and an empty optional expects no match. A row such as
  // "Ctrl-Right" thus also proves that the zoom table does not take the key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(viewerKey(c.keyval, c.state), c.key);
    EXPECT_EQ(zoomKey(c.keyval, c.state), c.zoom);
  }
}

TEST(ImageAnalyzer, ContentsRect) {
  // The expected values are fractions of the view: the picture fills 400 × 200 of 400 × 400, so it
  // starts at 100 / 400 and is 200 / 400 high.
  EXPECT_EQ(contentsRect({200, 100}, {400, 400}), (cells::Rect{0, 0.25, 1, 0.5}));
  EXPECT_EQ(contentsRect({100, 400}, {400, 400}), (cells::Rect{0.375, 0, 0.25, 1}));
  // A zero side in either size gives the whole unit rectangle.
  EXPECT_EQ(contentsRect({0, 100}, {400, 400}), (cells::Rect{0, 0, 1, 1}));
  EXPECT_EQ(contentsRect({100, 100}, {0, 400}), (cells::Rect{0, 0, 1, 1}));
}

}  // namespace
}  // namespace app::sheets
