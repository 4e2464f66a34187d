/*
 * Checks the link press from a table of pointer paths, then the multi-click and cursor rules with
 * single values, all without a widget or a main loop.
 */
#include "app/cells/text_interaction.h"

#include <gtest/gtest.h>

namespace app::cells {
namespace {

TEST(LinkPress, OpensOnReleaseOrDragsBeyondFourPixels) {
  using O = LinkPress::Outcome;
  const LinkRun link{{0, 4}, "http://a.io"};
  struct Case {
    std::string name;
    // Offsets from the press at 10,10, not from the move before: {9, 0} is the point 19,10.
    std::vector<std::pair<double, double>> moves;
    // Holds one outcome for each entry in moves; the loop indexes both lists together, so their
    // lengths must match.
    std::vector<O> onMoves;
    O onRelease;
  };
  const Case cases[] = {
      {"still", {}, {}, O::open},
      {"3 px", {{3, 0}}, {O::none}, O::open},
      {"exactly 4 px", {{0, 4}}, {O::none}, O::open},
      {"5 px drags once", {{5, 0}, {9, 0}}, {O::drag, O::none}, O::none},
      {"diagonal 3,3", {{3, 3}}, {O::drag}, O::none},
  };
  for (const auto& c : cases) {
    LinkPress p;
    p.press(link, 10, 10);
    for (size_t i = 0; i < c.moves.size(); ++i) {
      EXPECT_EQ(p.move(10 + c.moves[i].first, 10 + c.moves[i].second), c.onMoves[i]) << c.name << " move " << i;
    }
    EXPECT_EQ(p.release(), c.onRelease) << c.name;
    EXPECT_FALSE(p.active()) << c.name;
  }
  // With no press before them, even a far move and a release report nothing.
  LinkPress idle;
  EXPECT_EQ(idle.move(100, 100), O::none);
  EXPECT_EQ(idle.release(), O::none);
}

TEST(TextRules, MultiClicksAndCursors) {
  // Double-click interval 0.4 s: multi-clicks up to 0.5 s after allowing are ignored.
  EXPECT_TRUE(ignoresMultiClick(2, 10.3, 10.0, 0.4));
  EXPECT_TRUE(ignoresMultiClick(3, 10.49, 10.0, 0.4));
  // 0.6 s is past the window, and the single click below counts however soon it comes.
  EXPECT_FALSE(ignoresMultiClick(2, 10.6, 10.0, 0.4));
  EXPECT_FALSE(ignoresMultiClick(1, 10.1, 10.0, 0.4));
  EXPECT_EQ(textCursor(true, false), TextCursor::pointingHand);
  EXPECT_EQ(textCursor(true, true), TextCursor::pointingHand);
  EXPECT_EQ(textCursor(false, true), TextCursor::iBeam);
  EXPECT_EQ(textCursor(false, false), TextCursor::arrow);
}

}  // namespace
}  // namespace app::cells
