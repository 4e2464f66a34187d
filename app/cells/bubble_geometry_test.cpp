/*
 * Checks the geometry functions by value, with no widgets or display. Fill cases run from a table,
 * while the tail is compared first by the order of its step kinds and then by chosen coordinates.
 * The leading outline is tested against the trailing one rather than against its own numbers.
 */
#include "app/cells/bubble_geometry.h"

#include <gtest/gtest.h>

namespace app::cells {
namespace {

using K = PathStep::Kind;

TEST(Bubble, CornerRadius) {
  // Below, at and above the cap: 24 / 2 = 12, 34 / 2 = 17, and 60 / 2 = 30 is cut to 17.
  const std::pair<double, double> cases[] = {{24, 12}, {34, 17}, {60, 17}};
  for (const auto& [h, r] : cases) EXPECT_EQ(bubbleCornerRadius(h), r) << h;
}

TEST(Bubble, Fill) {
  const Rgba grey{0.9, 0.9, 0.9, 1}, a{1, 0, 0, 1}, b{0, 0, 1, 1};
  struct Case {
    std::string name;
    std::vector<Rgba> gradient;
    Rect area;
    BubbleFill::Kind want;
  };
  const Case cases[] = {
      {"no gradient", {}, {}, BubbleFill::Kind::solid},
      {"one colour draws solid", {a}, {0, 0, 10, 10}, BubbleFill::Kind::solid},
      {"two colours and no area draw nothing", {a, b}, {}, BubbleFill::Kind::none},
      {"two colours over an area", {a, b}, {0, -100, 300, 600}, BubbleFill::Kind::gradient},
  };
  for (const auto& c : cases) {
    auto fill = bubbleFill(grey, c.gradient, c.area);
    EXPECT_EQ(fill.kind, c.want) << c.name;
    // Colour and area are compared only for the kind that uses them.
    if (fill.kind == BubbleFill::Kind::solid) {
      EXPECT_EQ(fill.color, grey) << c.name;
    }
    if (fill.kind == BubbleFill::Kind::gradient) {
      EXPECT_EQ(fill.area, c.area) << c.name;
    }
  }
}

std::vector<K> Kinds(const std::vector<PathStep>& path) {
  std::vector<K> out;
  for (const auto& p : path) out.push_back(p.kind);
  return out;
}

TEST(BubbleTail, Path) {
  // 8 high: the straight piece of step four has no length and is left out.
  auto low = bubbleTailPath(13.5, 8, TailSide::trailing);
  EXPECT_EQ(Kinds(low), (std::vector<K>{K::move, K::line, K::line, K::curve, K::curve, K::close}));
  auto tall = bubbleTailPath(22.5, 17, TailSide::trailing);
  EXPECT_EQ(Kinds(tall), (std::vector<K>{K::move, K::line, K::line, K::line, K::curve, K::curve, K::close}));
  // y-down: the first point is the bottom left, the tip the bottom right.
  EXPECT_EQ(tall[0].x, 0);
  EXPECT_EQ(tall[0].y, 17);
  // The straight piece ends 11 above the bottom, which is 6 from the top once flipped.
  EXPECT_EQ(tall[3].y, 17 - 11);
  EXPECT_EQ(tall[4].x, 22.5);
  EXPECT_EQ(tall[4].y, 17);
  // Leading mirrors every x.
  auto lead = bubbleTailPath(22.5, 17, TailSide::leading);
  // Stops here on a mismatch, since the loop indexes both paths together.
  ASSERT_EQ(lead.size(), tall.size());
  // Leaves out the final close step, whose x stays 0 on both sides and would fail the mirror
  // check.
  for (size_t i = 0; i + 1 < tall.size(); ++i) {
    EXPECT_EQ(lead[i].x, 22.5 - tall[i].x) << i;
    EXPECT_EQ(lead[i].y, tall[i].y) << i;
    if (tall[i].kind == K::curve) {
      EXPECT_EQ(lead[i].x1, 22.5 - tall[i].x1) << i;
    }
  }
  // 60 high gives radius 17, plus 5.5.
  EXPECT_EQ(bubbleTailWidth(60), 22.5);
  EXPECT_EQ(bubbleTailHeight(24), 12);
}

}  // namespace
}  // namespace app::cells
