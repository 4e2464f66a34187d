/*
 * Exercises ZoomLayout through its public calls: fitting, zoom steps, scrolling, resizing, new
 * pictures and the snap after a pinch. Tests start from Fitted, which sets the content and runs
 * one layout, and then zoom about the centre of the view. Results are read back as magnifications
 * or as the picture's rectangle in view coordinates.
 */
#include "app/sheets/zoom_layout.h"

#include <gtest/gtest.h>

namespace app::sheets {
namespace {

ZoomLayout Fitted(Size content, Size clip, Point place = {0, 0}) {
  ZoomLayout z;
  z.setContent(content);
  // Passing a place makes layout remember the area; without that, a later resize could not keep a
  // zoomed picture in place.
  z.layout(clip, place);
  return z;
}

void Apply(ZoomLayout& z, Zoom zoom) { z.magnify(z.zoomTarget(zoom), z.visibleCentre(), z.clipCentre()); }

TEST(ZoomLayout, StepsBetweenFitAndEightTimesFit) {
  struct Case {
    const char* name;
    std::vector<Zoom> zooms;
    double want;  // × fitScale
  };
  const Case cases[] = {
      {"in once", {Zoom::zoomIn}, 1.5},
      {"in twice", {Zoom::zoomIn, Zoom::zoomIn}, 2.25},
      {"in seven times: capped", std::vector<Zoom>(7, Zoom::zoomIn), 8},
      {"in then out", {Zoom::zoomIn, Zoom::zoomOut}, 1},
      {"out from fit", {Zoom::zoomOut}, 1},
      {"out floored at fit", {Zoom::zoomIn, Zoom::zoomOut, Zoom::zoomOut}, 1},
      {"actual size", {Zoom::zoomIn, Zoom::zoomIn, Zoom::zoomIn, Zoom::actualSize}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoomLayout z = Fitted({4000, 3000}, {800, 600});
    ASSERT_DOUBLE_EQ(z.fitScale(), 0.2);
    // Five steps in reach 1.5^5 = 7.59 times the fit, the sixth would be 11.39 and is capped at 8,
    // and the seventh stays there.
    for (Zoom zoom : c.zooms) Apply(z, zoom);
    EXPECT_NEAR(z.magnification() / z.fitScale(), c.want, 1e-9);
  }
}

TEST(ZoomLayout, SmallPictureIsEnlargedAndCentred) {
  ZoomLayout z = Fitted({400, 300}, {1000, 600});
  EXPECT_DOUBLE_EQ(z.fitScale(), 2);
  // The scale is min(2.5, 2) = 2; 800 of the 1000 are used, which leaves 100 on each side.
  EXPECT_EQ(z.pictureRect(), (cells::Rect{100, 0, 800, 600}));
  EXPECT_DOUBLE_EQ(z.zoomTarget(Zoom::zoomOut), 2);
  for (int i = 0; i < 10; ++i) Apply(z, Zoom::zoomIn);
  EXPECT_DOUBLE_EQ(z.magnification(), 16);
}

TEST(ZoomLayout, WidePictureInTallView) {
  ZoomLayout z = Fitted({400, 100}, {200, 400});
  EXPECT_DOUBLE_EQ(z.fitScale(), 0.5);
  EXPECT_EQ(z.pictureRect(), (cells::Rect{0, 175, 200, 50}));
  // Twice the fit: wider than the view, still lower than it.
  z.magnify(1, z.visibleCentre(), z.clipCentre());
  EXPECT_EQ(z.pictureRect(), (cells::Rect{-100, 150, 400, 100}));
  z.scrolledTo({0, 0});
  EXPECT_EQ(z.pictureRect(), (cells::Rect{0, 150, 400, 100}));
  // Beyond the end: 200 of the 400 units are visible, so x stops at 200. The vertical 90 has no
  // effect, because that axis is smaller than the view and stays centred.
  z.scrolledTo({500, 90});
  EXPECT_EQ(z.pictureRect(), (cells::Rect{-200, 150, 400, 100}));
}

TEST(ZoomLayout, ResizingWhileFittedRefits) {
  ZoomLayout z = Fitted({400, 300}, {800, 600});
  for (Size clip : {Size{400, 300}, Size{1200, 300}, Size{100, 600}}) {
    z.layout(clip, Point{0, 0});
    EXPECT_DOUBLE_EQ(z.magnification(), z.fitScale());
    EXPECT_DOUBLE_EQ(z.fitScale(), std::min(clip.width / 400, clip.height / 300));
  }
}

TEST(ZoomLayout, ResizingWhileZoomedKeepsThePictureStill) {
  ZoomLayout z = Fitted({400, 300}, {400, 300});
  z.magnify(2, z.visibleCentre(), z.clipCentre());
  // The view shows 200 × 150 units around the centre (200, 150), so the origin is (100, 75), or
  // 200 and 150 on screen.
  ASSERT_EQ(z.pictureRect(), (cells::Rect{-200, -150, 800, 600}));

  // Wider and lower, the top-left corner staying: the picture stays.
  z.layout({500, 250}, Point{0, 0});
  EXPECT_DOUBLE_EQ(z.magnification(), 2);
  EXPECT_EQ(z.pictureRect(), (cells::Rect{-200, -150, 800, 600}));
  // The view moved 10 to the right in the window: still in the same place in the window.
  z.layout({490, 250}, Point{10, 0});
  // The origin moved by 10 / 2 = 5 units, so the left edge is 10 further left in a view that is 10
  // further right.
  EXPECT_EQ(z.pictureRect(), (cells::Rect{-210, -150, 800, 600}));
  // Higher, but the picture still overflows vertically: kept.
  z.layout({490, 590}, Point{10, 0});
  // 600 high still exceeds 590, but only 5 units remain to scroll, so the vertical origin drops
  // from 75 to 5.
  EXPECT_DOUBLE_EQ(z.magnification(), 2);
  // Wider than the zoomed picture, which overflowed horizontally: fitted again.
  z.layout({900, 590}, Point{10, 0});
  // The picture is 800 wide: more than the previous 490, less than the new 900.
  EXPECT_DOUBLE_EQ(z.magnification(), z.fitScale());
  EXPECT_DOUBLE_EQ(z.fitScale(), 590.0 / 300);
}

TEST(ZoomLayout, AnAxisThatFittedBeforeDoesNotRefit) {
  ZoomLayout z = Fitted({400, 100}, {200, 400});  // fit 0.5
  z.magnify(1, z.visibleCentre(), z.clipCentre());   // 400 × 100: overflows horizontally only
  z.layout({200, 500}, Point{0, 0});
  // The height of 100 already fitted in 400, so growing to 500 is no change on that axis.
  EXPECT_DOUBLE_EQ(z.magnification(), 1);
  EXPECT_EQ(z.pictureRect().y, 200);  // still centred vertically
}

TEST(ZoomLayout, NewPictureAlwaysStartsFitted) {
  ZoomLayout z = Fitted({400, 300}, {400, 300});
  z.magnify(3, z.visibleCentre(), z.clipCentre());
  z.setContent({800, 300});
  // The magnification of 3 counts as zoomed in, so the refit here comes from setContent's request
  // alone.
  z.layout({400, 300}, Point{0, 0});
  EXPECT_DOUBLE_EQ(z.magnification(), 0.5);
  EXPECT_EQ(z.pictureRect(), (cells::Rect{0, 75, 400, 150}));
}

TEST(ZoomLayout, PinchSnapsToFitWithinATenthOfAPercent) {
  struct Case {
    double factor;
    double want;
  };
  // The fit is 1 here, so the factor is the magnification itself; 1.001 lies on the limit and
  // still snaps.
  for (Case c : {Case{1.0005, 1}, Case{1.001, 1}, Case{1.002, 1.002}, Case{1.5, 1.5}}) {
    SCOPED_TRACE(c.factor);
    ZoomLayout z = Fitted({400, 300}, {400, 300});
    z.magnify(c.factor, z.visibleCentre(), z.clipCentre());
    z.pinchEnded();
    EXPECT_DOUBLE_EQ(z.magnification(), c.want);
  }
}

TEST(ZoomLayout, NoAreaSkipsFitting) {
  ZoomLayout z = Fitted({400, 300}, {800, 600});
  z.layout({0, 600}, Point{0, 0});
  // A view without width leaves the earlier fit of 2 in place; an empty picture leaves the initial
  // 1.
  EXPECT_DOUBLE_EQ(z.fitScale(), 2);
  ZoomLayout empty = Fitted({0, 0}, {800, 600});
  EXPECT_DOUBLE_EQ(empty.fitScale(), 1);
}

}  // namespace
}  // namespace app::sheets
