/*
 * Checks the scrolling rules on literal geometry, with no widget or main loop. The rules that
 * depend on several inputs run through tables of named cases, and the name is printed when a case
 * fails. Only the anchor test needs real rows, which it builds from a small chat; row positions
 * come from lambdas, so moving the rows means passing another lambda.
 */
#include "app/chat/scroll_rules.h"

#include <gtest/gtest.h>

#include "app/chat/chat_test_support.h"

namespace app::chat {
namespace {

using testing::kMinute;
using testing::kT0;
using testing::Text;

// The width is fixed at 600, the same as in the BottomTracking values below, so a case counts as a
// resize only when its clip height differs from the remembered 400.
ScrollGeometry Geometry(double origin, double clip, double content, double top = 0, double bottom = 0) {
  return {origin, 600, clip, content, top, bottom};
}

TEST(ScrollRules, BottomOffsetAndFollowing) {
  EXPECT_EQ(bottomOffset(Geometry(0, 400, 1000)), 600);
  EXPECT_EQ(bottomOffset(Geometry(0, 400, 1000, 52, 60)), 660);
  EXPECT_EQ(bottomOffset(Geometry(0, 400, 100, 52, 0)), -52);  // short content: the top

  // `last` is what the previous call returned. The cases with a clip of 400 are plain scrolls,
  // where the position alone decides; those with 300 are resizes, where the bottom is 700 and the
  // earlier followsBottom must survive.
  struct Case {
    const char* name;
    ScrollGeometry g;
    BottomTracking last;
    bool wantFollows;
    std::optional<double> wantScroll;
  } cases[] = {
      {"same size, at the bottom", Geometry(600, 400, 1000), {false, 600, 400, std::nullopt}, true, std::nullopt},
      {"same size, 20 above", Geometry(580, 400, 1000), {false, 600, 400, std::nullopt}, true, std::nullopt},
      {"same size, 21 above", Geometry(579, 400, 1000), {true, 600, 400, std::nullopt}, false, std::nullopt},
      {"resized while following, left above", Geometry(500, 300, 1000), {true, 600, 400, std::nullopt}, true, 700},
      {"resized while following, still near", Geometry(690, 300, 1000), {true, 600, 400, std::nullopt}, true, std::nullopt},
      {"resized while reading: stays", Geometry(100, 300, 1000), {false, 600, 400, std::nullopt}, false, std::nullopt},
      {"resized at the bottom while not following: not turned on", Geometry(700, 300, 1000), {false, 600, 400, std::nullopt},
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    BottomTracking next = trackBottom(c.g, c.last, true);
    EXPECT_EQ(next.followsBottom, c.wantFollows) << c.name;
    EXPECT_EQ(next.scrollTo, c.wantScroll) << c.name;
    // The new size must be remembered, or the next plain scroll would be taken for another resize
    // and followsBottom would not be updated.
    EXPECT_EQ(next.clipHeight, c.g.clipHeight) << c.name;
  }
  // Without rows a resize moves nothing.
  EXPECT_EQ(trackBottom(Geometry(500, 300, 1000), {true, 600, 400, std::nullopt}, false).scrollTo, std::nullopt);
}

TEST(ScrollRules, AnchorFindsTheFirstVisibleMessageAndComesBack) {
  testing::Chat chat;
  for (int i = 0; i < 6; ++i) chat.messages.push_back(Text("m" + std::to_string(i), "ann", kT0 + i * kMinute));
  auto rows = chat.rows();  // a separator, then m0 … m5
  ASSERT_EQ(rows.front().kind(), Row::Kind::separator);
  // Rows are 40 high, so the separator is at 0 and message m0, in row 1, at 40.
  auto top = [](size_t i) { return 40.0 * static_cast<double>(i); };
  // Rows 0 (separator) … 3 visible, the top at 10: the separator is passed over.
  auto a = findScrollAnchor(rows, {0, 4}, std::nullopt, top, 10);
  // m0 starts at 40 and the visible top is 10, which leaves an offset of 30.
  EXPECT_EQ(a, (ScrollAnchor{"m0", 30}));
  // After row 1: the next message row in view.
  EXPECT_EQ(findScrollAnchor(rows, {0, 4}, 1, top, 10), (ScrollAnchor{"m1", 70}));
  EXPECT_EQ(findScrollAnchor(rows, {0, 1}, std::nullopt, top, 10), std::nullopt);  // only the separator
  // Row 5 holds m4, because the separator shifts each message down by one row.
  EXPECT_EQ(findScrollAnchor(rows, {5, 10}, std::nullopt, top, 10)->messageID, "m4");  // the range is cut at the rows

  // Two rows inserted above: m0 is two rows lower, the view follows it.
  auto moved = [](size_t i) { return 40.0 * static_cast<double>(i + 2); };
  // m0 is now at 120; less its offset of 30 the target is 90, which is the old top plus two rows
  // of 40.
  EXPECT_EQ(anchorTarget(rows, *a, moved, 10), 10 + 2 * 40);
  EXPECT_EQ(anchorTarget(rows, *a, top, 10.4), std::nullopt);   // within 0.5: no move
  // The target is 40 - 30 = 10 in this call and the one before; 10.6 is 0.6 away and must move,
  // while 10.4 is only 0.4 away.
  EXPECT_EQ(anchorTarget(rows, *a, top, 10.6), 10);
  EXPECT_EQ(anchorTarget(rows, ScrollAnchor{"gone", 0}, top, 10), std::nullopt);
}

TEST(ScrollRules, PagingStartsWithin200OfTheTop) {
  // Meets every condition, with the top just inside the zone. Each refused case below breaks
  // exactly one of them, so a failure points at the condition that is no longer checked.
  PagingState near{true, false, false, true, 199};
  EXPECT_TRUE(startsPaging(near));
  struct Case {
    const char* name;
    PagingState s;
  } refused[] = {
      {"at 200", {true, false, false, true, 200}},
      {"no chat", {false, false, false, true, 0}},
      {"a cycle under way", {true, true, false, true, 0}},
      {"search results", {true, false, true, true, 0}},
      {"no rows", {true, false, false, false, 0}},
  };
  for (const auto& c : refused) EXPECT_FALSE(startsPaging(c.s)) << c.name;
}

TEST(ScrollRules, PagingCyclesStopAfterThreeWithoutNews) {
  // `before` is the run of empty cycles so far and `wantCount` the run afterwards. The repeat
  // depends on the run afterwards, so a start of 2 with nothing new gives 3 and stops. In the
  // cases of another chat the growth from 50 to 80 must not reset the run, since the two counts
  // belong to different chats.
  struct Case {
    const char* name;
    int before;
    bool sameThread;
    size_t countBefore, countAfter;
    bool requested;
    int wantCount;
    bool wantAgain;
  } cases[] = {
      {"news resets and repeats", 2, true, 50, 100, true, 0, true},
      {"first empty cycle repeats", 0, true, 50, 50, true, 1, true},
      {"second empty cycle repeats", 1, true, 50, 50, true, 2, true},
      {"third empty cycle stops", 2, true, 50, 50, true, 3, false},
      {"refused: counts, no repeat", 0, true, 50, 50, false, 1, false},
      {"another chat: count kept", 1, false, 50, 80, true, 1, true},
      {"another chat after three", 3, false, 50, 80, true, 3, false},
  };
  for (const auto& c : cases) {
    PagingCycle cycle = finishPagingCycle(c.before, c.sameThread, c.countBefore, c.countAfter, c.requested);
    EXPECT_EQ(cycle.olderLoadsWithoutNews, c.wantCount) << c.name;
    EXPECT_EQ(cycle.again, c.wantAgain) << c.name;
  }
  EXPECT_EQ(pagingPauseMillis(true), 1000);
  EXPECT_EQ(pagingPauseMillis(false), 3000);
}

TEST(ScrollRules, RevealCentresWithinTheContent) {
  // A row at 1000…1040 in a 400-high clip over 5000 of content.
  EXPECT_EQ(revealTarget(Geometry(0, 400, 5000), {0, 1000, 600, 40}), 1020 - 200);
  // With insets the centre is between them.
  EXPECT_EQ(revealTarget(Geometry(0, 400, 5000, 52, 60), {0, 1000, 600, 40}), 1020 - (400 + 52 - 60) / 2.0);
  // Near the end: as low as the content allows; near the top: the top.
  EXPECT_EQ(revealTarget(Geometry(0, 400, 5000), {0, 4960, 600, 40}), 4600);
  // The row's centre is 30 and half the inset-adjusted height 226, so the plain result of -196 is
  // raised to the top limit, -52.
  EXPECT_EQ(revealTarget(Geometry(0, 400, 5000, 52, 0), {0, 10, 600, 40}), -52);
  EXPECT_EQ(revealPageLimit(true), 1000);
  EXPECT_EQ(revealPageLimit(false), 40);
}

TEST(ScrollRules, KeyedScrolling) {
  // 400 - 52 - 60 leaves 288 between the insets, and 40 less is 248.
  EXPECT_EQ(keyPage(Geometry(0, 400, 5000, 52, 60)), 248);
  EXPECT_EQ(keyPage(Geometry(0, 150, 5000, 52, 60)), 40);  // -2 becomes 40
  struct Case {
    ScrollCommand command;
    double want;
  } cases[] = {
      {ScrollCommand::pageUp, 1000 - 248},
      {ScrollCommand::pageDown, 1000 + 248},
      {ScrollCommand::top, -52},
      {ScrollCommand::bottom, 60 + 5000 - 400},
  };
  // All commands start from an origin of 1000 with the 248 page checked above; top and bottom must
  // not depend on that origin.
  for (const auto& c : cases) {
    EXPECT_EQ(keyTarget(Geometry(1000, 400, 5000, 52, 60), c.command), c.want) << static_cast<int>(c.command);
  }
  EXPECT_EQ(scrollCommandNamed("pageUp"), ScrollCommand::pageUp);
  EXPECT_EQ(scrollCommandNamed("bottom"), ScrollCommand::bottom);
  // An unknown name gives no command rather than a default one.
  EXPECT_EQ(scrollCommandNamed("sideways"), std::nullopt);
}

}  // namespace
}  // namespace app::chat
