/*
 * Drives both gestures with hand-made events and records what comes out of the closures. Chat
 * models three message rows and keeps the applied selection and anchor, so the marquee tests can
 * compare them after press(), drag() and release(). Swiper feeds scroll steps to a tracker and
 * counts the replies and show callbacks. Where a table of cases needs a fixture, each case builds
 * a new one, since counts and gesture state carry over between events.
 */
#include "app/chat/table_gestures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace app::chat {
namespace {

using Ids = std::vector<std::string>;
using Selection = std::set<std::string>;

// Three messages a, b, c whose content spans y 0–40, 50–90 and 100–140; a
// bubble covers x 100–300.
struct Chat {
  Selection selection;
  std::optional<std::string> anchor;
  // Counts the selection changes, while asked counts the hit queries. Keeping them apart lets a
  // test show that a drag may ask without applying anything.
  int applied = 0;
  int asked = 0;
  ChatTableClosures closures;

  Chat() {
    closures.hitsMessage = [](Point p) {
      // The remainder repeats the 50-high row pattern, so y 45 falls in the gap after a. The outer
      // bounds are needed as well: y 155 leaves 5 and y -5 leaves -5, and both would pass the
      // remainder test alone.
      return p.x >= 100 && p.x < 300 && static_cast<int>(p.y) % 50 < 40 && p.y >= 0 && p.y < 140;
    };
    closures.messageIDs = [this](const Rect& r) {
      ++asked;
      Ids out;
      const char* names[] = {"a", "b", "c"};
      for (int i = 0; i < 3; ++i) {
        double top = i * 50.0;
        // Both edges are inclusive, so a rectangle that ends exactly at y 50 touches b. The x
        // range is ignored, which is enough because the drags below run from x 20 to 320, across
        // the whole bubble.
        if (r.y <= top + 40 && r.maxY() >= top) out.push_back(names[i]);
      }
      return out;
    };
    closures.currentSelection = [this] { return selection; };
    closures.applyMarqueeSelection = [this](const Selection& s, const std::optional<std::string>& a) {
      // Counted even when the new selection equals the old one, so a redundant call shows up in
      // the total.
      ++applied;
      selection = s;
      anchor = a;
    };
  }
};

TEST(Marquee, PressOnEmptySpaceAppliesTheBase) {
  struct Case {
    MarqueeModifiers modifiers;
    Selection want;
  } cases[] = {
      {{}, {}},                        // a plain click clears at once
      {{true, false}, {"a", "b"}},     // Ctrl keeps
      {{false, true}, {"a", "b"}},     // Shift keeps
      {{true, true}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    Chat chat;
    chat.selection = {"a", "b"};
    MarqueeSelection marquee(chat.closures);
    // The point is left of the bubbles and also in the gap between a and b, so hitsMessage answers
    // no and the press starts a marquee.
    ASSERT_TRUE(marquee.press({20, 45}, {20, 45}, c.modifiers));
    EXPECT_EQ(chat.selection, c.want);
    // The press applies an empty ID list, so there is no last message to serve as the anchor, even
    // when a modifier keeps the selection.
    EXPECT_EQ(chat.anchor, std::nullopt);
    EXPECT_FALSE(marquee.release());  // nothing was dragged: no marquee
  }
}

TEST(Marquee, PressOnContentOrWithoutClosuresIsNotAMarquee) {
  Chat chat;
  chat.selection = {"a"};
  MarqueeSelection marquee(chat.closures);
  EXPECT_FALSE(marquee.press({150, 60}, {150, 60}, {}));  // on b's bubble
  // The refused press returns before apply(), so a click on a message leaves the selection to the
  // table's own handling.
  EXPECT_EQ(chat.applied, 0);
  EXPECT_EQ(chat.selection, Selection{"a"});

  Chat bare;
  // The marquee keeps a reference to the closures, so they are changed before it is used.
  bare.closures.messageIDs = nullptr;
  MarqueeSelection none(bare.closures);
  EXPECT_FALSE(none.press({20, 45}, {20, 45}, {}));

  // Without currentSelection the base is empty; without applyMarqueeSelection nothing changes.
  Chat noCurrent;
  noCurrent.selection = {"a"};
  noCurrent.closures.currentSelection = nullptr;
  MarqueeSelection m(noCurrent.closures);
  // Ctrl would normally keep the selection, but with nothing to read it from the base stays empty,
  // and applying that base clears a.
  ASSERT_TRUE(m.press({20, 45}, {20, 45}, {true, false}));
  EXPECT_EQ(noCurrent.selection, Selection{});
  Chat noApply;
  noApply.selection = {"a"};
  noApply.closures.applyMarqueeSelection = nullptr;
  MarqueeSelection q(noApply.closures);
  ASSERT_TRUE(q.press({20, 45}, {20, 45}, {}));
  // The rectangle spans y 45 to 120 and touches b and c, so this also takes the path where a new
  // answer meets the unset closure.
  q.drag({30, 120});
  EXPECT_EQ(noApply.selection, Selection{"a"});
}

// Drags as sequences of points from a press at (20, start): the selection
// and anchor after each step, and how often the chat was told.
TEST(Marquee, DragSequences) {
  struct Step {
    double y;
    Selection want;
    std::optional<std::string> anchor;
  };
  struct Case {
    const char* name;
    double start;
    Selection before;
    MarqueeModifiers modifiers;
    std::vector<Step> steps;
    // Includes the one call made by the press, so a drag with three different answers expects
    // four.
    int wantApplied;
  } cases[] = {
      {"plain drag selects what it touches",
       0,
       {"c"},
       {},
       {{10, {"a"}, "a"}, {20, {"a"}, "a"}, {60, {"a", "b"}, "b"}, {30, {"a"}, "a"}},
       4},  // the press, then three different answers
      {"ctrl over two selected and one unselected toggles, dragging back restores",
       145,  // below c, dragging up
       {"a", "b", "x"},
       {true, false},
       {{95, {"a", "b", "c", "x"}, "c"}, {45, {"a", "c", "x"}, "c"}, {0, {"c", "x"}, "c"},
        {145, {"a", "b", "x"}, std::nullopt}},
       5},
      {"shift unites with the base",
       0,
       {"c"},
       {false, true},
       {{60, {"a", "b", "c"}, "b"}, {10, {"a", "c"}, "a"}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chat chat;
    chat.selection = c.before;
    // Made after the selection is filled, though what matters is that press() reads it: the base
    // is copied there and not again during the drag.
    MarqueeSelection marquee(chat.closures);
    ASSERT_TRUE(marquee.press({20, c.start}, {20, c.start}, c.modifiers));
    int asked = 0;
    for (const auto& s : c.steps) {
      // In the Ctrl case, y 95 gives the range 95 to 145, which touches only c and adds it. At y
      // 45 the range also touches b, which was in the base and drops out. Back at 145 the
      // rectangle has no height and touches nothing, so the base returns.
      Rect r = marquee.drag({320, s.y});
      // The smaller y is the top whichever way the drag goes: from 145 up to 95 the rectangle
      // starts at 95 with height 50.
      EXPECT_EQ(r, (Rect{20, std::min(c.start, s.y), 300, std::abs(s.y - c.start)}));
      EXPECT_EQ(chat.selection, s.want) << "at " << s.y;
      EXPECT_EQ(chat.anchor, s.anchor) << "at " << s.y;
      // A repeated answer saves the apply call but not the query, since the answer must be known
      // before it can be compared.
      EXPECT_EQ(chat.asked, ++asked);  // asked on every move
    }
    EXPECT_EQ(chat.applied, c.wantApplied);
    EXPECT_TRUE(marquee.release());
  }
}

TEST(ReplySwipe, LookAtDistances) {
  Rect content{80, 200, 240, 40};  // middle at 220
  struct Case {
    double distance;
    double offset;
    double side;
    bool armed;
  } cases[] = {
      {0, 0, 15, false},
      {30, 30, 23, false},  // 22.5 rounds away from zero
      {59, 59, 30, false},  // 29.75 → 30
      {60, 60, 30, true},
      {90, 60 + 30 * (1 - std::exp(-1.0)), 30, true},      // about 79.0
      {200, 60 + 30 * (1 - std::exp(-14.0 / 3)), 30, true},  // about 89.7
  };
  for (const auto& c : cases) {
    SwipeLook look = SwipeLookAt(c.distance, content);
    EXPECT_NEAR(look.offset, c.offset, 1e-9) << c.distance;
    EXPECT_EQ(look.badgeSide, c.side) << c.distance;
    EXPECT_EQ(look.armed, c.armed) << c.distance;
    // The frame is worked out from the rounded side. At distance 30 the side is 23, so x is 14.5
    // rounded to 15 and y is 208.5 rounded to 209.
    EXPECT_EQ(look.badgeFrame, (Rect{std::round(26 - c.side / 2), std::round(220 - c.side / 2), c.side, c.side}));
    EXPECT_EQ(look.badgeAlpha, std::min(c.distance / 60, 1.0));
  }
  EXPECT_NEAR(SwipeLookAt(90, content).offset, 79.0, 0.05);
  EXPECT_NEAR(SwipeLookAt(200, content).offset, 89.7, 0.05);
  EXPECT_EQ(ReplyArrowInset(30), 8);  // 7.8
  EXPECT_EQ(ReplyArrowInset(15), 4);  // 3.9
}

struct Swiper {
  int replies = 0;
  int began = 0;
  int ended = 0;
  std::vector<bool> armedChanges;
  std::vector<double> offsets;
  bool target = true;
  // Declared before the tracker, which takes a reference to it in the constructor. Filling in the
  // target closure afterwards still works because the tracker reads it at each step.
  ChatTableClosures closures;
  ReplySwipeTracker tracker;

  Swiper()
      : tracker(closures, {[this](const ReplySwipe&) { ++began; },
                           [this](const ReplySwipe&, const SwipeLook& l) { offsets.push_back(l.offset); },
                           [this](bool armed) { armedChanges.push_back(armed); },
                           [this](const ReplySwipe&) { ++ended; }}) {
    closures.replySwipeTarget = [this](Point) -> std::optional<ReplySwipe> {
      if (!target) return std::nullopt;
      return ReplySwipe{nullptr, {80, 200, 240, 40}, [this] { ++replies; }};
    };
  }
  // A touchpad swipe of `distance` to the right in steps of 10 (the last
  // shorter); every event must be swallowed.
  void swipeRight(double distance) {
    bool first = true;
    for (double done = 0; done < distance; done += 10) {
      // For 59 this gives five steps of 10 and one of 9, so the total is exact and the swipe stops
      // just short of arming.
      double step = std::min(10.0, distance - done);
      // The delta is negative because dx below 0 moves the content to the right. The vertical 1
      // shows that a slight slant still counts as a swipe.
      EXPECT_TRUE(tracker.handle({first ? ScrollPhase::began : ScrollPhase::changed, -step, 1, true, {150, 220}}));
      first = false;
    }
  }
};

TEST(ReplySwipe, DistancesDecideTheReply) {
  struct Case {
    double distance;
    ScrollPhase finish;
    int wantReplies;
    std::vector<bool> wantArmed;
  } cases[] = {
      {59, ScrollPhase::ended, 0, {}},
      {60, ScrollPhase::ended, 1, {true}},
      {90, ScrollPhase::ended, 1, {true}},
      {200, ScrollPhase::ended, 1, {true}},
      {200, ScrollPhase::cancelled, 0, {true}},  // a cancelled gesture never replies
  };
  for (const auto& c : cases) {
    Swiper s;
    s.swipeRight(c.distance);
    EXPECT_EQ(s.tracker.gesture(), ReplySwipeTracker::Gesture::reply);
    // An empty frame will do, since the offset depends on the distance alone.
    EXPECT_NEAR(s.offsets.back(), SwipeLookAt(c.distance, {}).offset, 1e-9);
    // The release event is the swipe's too: the scrolled window never sees
    // it, so no kinetic scrolling follows a reply swipe.
    EXPECT_TRUE(s.tracker.handle({c.finish, 0, 0, true, {150, 220}})) << c.distance;
    EXPECT_EQ(s.replies, c.wantReplies) << c.distance;
    // The change is reported once on crossing 60, not on every later step, so 200 still expects a
    // single true.
    EXPECT_EQ(s.armedChanges, c.wantArmed) << c.distance;
    EXPECT_EQ(s.began, 1);
    EXPECT_EQ(s.ended, 1);
    EXPECT_FALSE(s.tracker.swiping());
    EXPECT_EQ(s.tracker.gesture(), ReplySwipeTracker::Gesture::undecided);
  }
}

TEST(ReplySwipe, MovingBackDisarmsAndTheDistanceNeverGoesNegative) {
  Swiper s;
  s.swipeRight(70);
  // A positive delta moves the content back to the left, which takes the distance from 70 to 50
  // and below the arming point.
  EXPECT_TRUE(s.tracker.handle({ScrollPhase::changed, 20, 0, true, {150, 220}}));  // back to 50
  EXPECT_EQ(s.armedChanges, (std::vector<bool>{true, false}));
  EXPECT_TRUE(s.tracker.handle({ScrollPhase::changed, 100, 0, true, {150, 220}}));
  // 50 minus 100 is held at 0, so moving right again would count from the start and not have to
  // make up the excess.
  EXPECT_EQ(s.tracker.distance(), 0);
  EXPECT_TRUE(s.tracker.handle({ScrollPhase::ended, 0, 0, true, {}}));
  EXPECT_EQ(s.replies, 0);
}

// Gestures that must scroll the table: each event is handed on.
TEST(ReplySwipe, OtherGesturesScroll) {
  struct Case {
    const char* name;
    std::vector<ScrollStep> steps;
    // True unless a case says otherwise, so the first three are refused for their direction or
    // device and not for lack of a target.
    bool target = true;
  } cases[] = {
      {"leftwards first, then right",
       {{ScrollPhase::began, 10, 0, true, {}}, {ScrollPhase::changed, -30, 0, true, {}},
        {ScrollPhase::changed, -30, 0, true, {}}, {ScrollPhase::ended, 0, 0, true, {}}}},
      {"vertical first",
       {{ScrollPhase::began, -3, 10, true, {}}, {ScrollPhase::changed, -40, 0, true, {}},
        {ScrollPhase::ended, 0, 0, true, {}}}},
      {"a wheel to the side",
       {{ScrollPhase::began, -40, 0, false, {}}, {ScrollPhase::changed, -40, 0, false, {}}}},
      {"no target under the fingers", {{ScrollPhase::began, -20, 0, true, {}}, {ScrollPhase::changed, -40, 0, true, {}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Swiper s;
    s.target = c.target;
    // The first touchpad step settles the gesture as other, so the strong rightward steps after it
    // are handed on too. The wheel steps are turned away before any state changes.
    for (const auto& step : c.steps) EXPECT_FALSE(s.tracker.handle(step));
    EXPECT_EQ(s.began, 0);
    EXPECT_EQ(s.replies, 0);
  }
  // Without the closure nothing is ever a swipe.
  Swiper unset;
  unset.closures.replySwipeTarget = nullptr;
  EXPECT_FALSE(unset.tracker.handle({ScrollPhase::began, -20, 0, true, {}}));
}

TEST(ReplySwipe, StillFingersWaitAndANewGestureEndsAnOldSwipe) {
  Swiper s;
  EXPECT_FALSE(s.tracker.handle({ScrollPhase::began, 0, 0, true, {}}));  // no movement yet
  EXPECT_EQ(s.tracker.gesture(), ReplySwipeTracker::Gesture::undecided);
  // One step of 70 both begins the swipe and arms it, as the step that decides also adds its
  // distance.
  EXPECT_TRUE(s.tracker.handle({ScrollPhase::changed, -70, 0, true, {}}));
  EXPECT_TRUE(s.tracker.armed());
  // The release never came; the next gesture ends the swipe without replying.
  EXPECT_FALSE(s.tracker.handle({ScrollPhase::began, 0, 10, true, {}}));
  EXPECT_EQ(s.ended, 1);
  EXPECT_EQ(s.replies, 0);
  EXPECT_EQ(s.tracker.gesture(), ReplySwipeTracker::Gesture::other);
}

}  // namespace
}  // namespace app::chat
