#include "app/cells/typing_morph.h"

#include <gtest/gtest.h>

namespace app::cells {
namespace {

TEST(TypingMorph, GoesFromTheCapsuleToTheBubbleWithFadingDotsAndHeldContent) {
  // A 60 × 34 capsule 8 px below the cell's top; the message bubble at (44, 10), 200 × 52.
  TypingMorph m = typingMorph({8, 44, 60, 34}, {44, 10, 200, 52});
  EXPECT_EQ(m.from, (Rect{0, -2, 60, 34}));
  EXPECT_EQ(m.to, (Rect{0, 0, 200, 52}));
  EXPECT_EQ(m.fromRadius, 17);
  EXPECT_EQ(m.toRadius, 17);

  struct Case {
    double t;
    double dots;
    double content;
  };
  for (const Case& c : {Case{0, 1, 0}, Case{0.2, 0.5, 0}, Case{0.3, 0.25, 0}, Case{0.4, 0, 1.0 / 7},
                        Case{0.65, 0, 0.5}, Case{1, 0, 1}}) {
    TypingMorphFrame f = typingMorphFrame(m, c.t);
    EXPECT_NEAR(f.dotsOpacity, c.dots, 1e-9) << c.t;
    EXPECT_NEAR(f.contentOpacity, c.content, 1e-9) << c.t;
  }
  EXPECT_EQ(typingMorphFrame(m, 0).rect, m.from);
  EXPECT_EQ(typingMorphFrame(m, 1).rect, m.to);
  // The curve overshoots the target a little before it settles.
  double widest = 0;
  for (int i = 0; i <= 100; ++i) widest = std::max(widest, typingMorphFrame(m, i / 100.0).rect.width);
  EXPECT_GT(widest, 200);
  EXPECT_LT(widest, 215);

  // A small bubble: the radius follows half its height.
  TypingMorph small = typingMorph({8, 14, 60, 34}, {14, 8, 30, 20});
  EXPECT_EQ(small.toRadius, 10);
  EXPECT_LE(typingMorphFrame(small, 1).radius, 10);
}

}  // namespace
}  // namespace app::cells
