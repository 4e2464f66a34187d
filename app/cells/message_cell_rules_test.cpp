#include "app/cells/message_cell_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace app::cells {
namespace {

TEST(ReactionsBadgeText, Table) {
  const std::string up = "\U0001F44D", heart = "\u2764\uFE0F", laugh = "\U0001F602", wow = "\U0001F62E",
                    sad = "\U0001F622";
  struct Case {
    const char* what;
    std::vector<std::string> emojis;
    std::string text;
  } cases[] = {
      {"none", {}, ""},
      {"one reaction", {up}, up},
      {"three with repeats", {up, heart, up}, up + heart + " 3"},
      {"five different", {up, heart, laugh, wow, sad}, up + heart + laugh + " 5"},
      {"two equal", {heart, heart}, heart + " 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(reactionsBadgeText(c.emojis), c.text) << c.what;
}

TEST(ReplyQuoteOnLeft, FollowsTheQuotedSender) {
  struct Case {
    const char* what;
    std::optional<std::string> quoted, me;
    bool own;
    bool left;
  } cases[] = {
      {"own message quoting own", "me", "me", true, false},
      {"own message quoting another", "ann", "me", true, true},
      {"another's quoting me", "me", "me", false, false},
      {"another's quoting another", "bob", "me", false, true},
      {"unknown quoted sender, another's message", std::nullopt, "me", false, false},
      {"unknown quoted sender, own message", std::nullopt, "me", true, true},
      {"no account", "me", std::nullopt, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(replyQuoteOnLeft(c.quoted, c.me, c.own), c.left) << c.what;
}

std::vector<PathStep::Kind> Kinds(const std::vector<PathStep>& path) {
  std::vector<PathStep::Kind> kinds;
  for (const auto& s : path) kinds.push_back(s.kind);
  return kinds;
}

TEST(ReplyConnectorPath, StrokesTurnsAndStops) {
  using K = PathStep::Kind;
  const Rect quote{44, 8, 200, 30};  // bottom at 38: the line starts at (56, 41)
  // Bubble far to the right and well below: the full path, the level stroke
  // stopping 44 right of the vertical one.
  auto full = replyConnectorPath(true, quote, {150, 60, 100, 40});
  EXPECT_EQ(Kinds(full), (std::vector<K>{K::move, K::line, K::curve, K::line}));
  EXPECT_EQ(full[0].x, 56);
  EXPECT_EQ(full[0].y, 41);
  EXPECT_EQ(full[1].y, 70);  // 10 above the middle at 80
  EXPECT_EQ(full[2].x, 66);
  EXPECT_EQ(full[2].y, 80);
  EXPECT_EQ(full[3].x, 100);
  // Close bubble: 4 short of its left edge would be within 10 of the start.
  EXPECT_EQ(Kinds(replyConnectorPath(true, quote, {70, 60, 100, 40})), (std::vector<K>{K::move, K::line, K::curve}));
  // The quote ends 10 or less above the middle: nothing is stroked.
  EXPECT_EQ(Kinds(replyConnectorPath(true, quote, {150, 41, 100, 20})), (std::vector<K>{K::move}));
  EXPECT_EQ(Kinds(replyConnectorPath(true, quote, {150, 42, 100, 20})), (std::vector<K>{K::move, K::line, K::curve,
                                                                                        K::line}));
  // On the right the line starts 12 inside the quote's right edge and turns left.
  auto right = replyConnectorPath(false, quote, {20, 60, 100, 40});
  EXPECT_EQ(right[0].x, 232);
  EXPECT_EQ(right[2].x, 222);
  EXPECT_EQ(right.back().x, 188);  // 44 from the vertical stroke
}

TEST(TailFrame, CoversTheCornerOnTheSendersSide) {
  EXPECT_EQ(tailFrame({100, 50, 200, 40}, TailSide::trailing), (Rect{283, 73, 22.5, 17}));
  EXPECT_EQ(tailFrame({100, 50, 200, 20}, TailSide::leading), (Rect{94.5, 60, 15.5, 10}));
}

TEST(GradientColor, AtTheTailsHeightInTheVisibleArea) {
  const Rgba red{1, 0, 0, 1}, blue{0, 0, 1, 1};
  const Rect view{0, 100, 300, 400};
  struct Case {
    const char* what;
    double y;
    Rgba color;
  } cases[] = {
      {"40 below the top", 140, {0.9, 0, 0.1, 1}},
      {"above the view", 20, red},
      {"below the view", 900, blue},
  };
  for (const auto& c : cases) {
    Rgba got = gradientColorAt({red, blue}, gradientLocation(view, c.y));
    EXPECT_NEAR(got.red, c.color.red, 1e-9) << c.what;
    EXPECT_NEAR(got.blue, c.color.blue, 1e-9) << c.what;
  }
  EXPECT_EQ(gradientLocation({0, 0, 10, 0}, 5), 1);
  const Rgba green{0, 1, 0, 1};
  EXPECT_EQ(gradientColorAt({red, green, blue}, 0.5), green);
  EXPECT_NEAR(gradientColorAt({red, green, blue}, 0.75).blue, 0.5, 1e-9);
}

TEST(DoubleClickOpensPicker, OnlyWhenSelectedJustBefore) {
  EXPECT_TRUE(doubleClickOpensPicker(false, 0, 100, 0.4));
  EXPECT_TRUE(doubleClickOpensPicker(true, 99.8, 100, 0.4));   // the first click selected it
  EXPECT_FALSE(doubleClickOpensPicker(true, 99.4, 100, 0.4));  // selected before the double click
}

}  // namespace
}  // namespace app::cells
