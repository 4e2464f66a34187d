// The typing bubble turning into a message bubble: where the bubble is drawn,
// with which corner radius, and how visible the fading dots and the
// message's content are at a moment of the morph. Plain values; the cell
// draws them (MessageCellView::morphTypingBubble).
#pragma once

#include "app/cells/bubble_geometry.h"
#include "platform/ui/easing.h"

namespace app::cells {

// The morph's timing curve: it overshoots slightly before settling.
inline constexpr platform::ui::CubicBezier kTypingMorphEasing{0.3, 1.15, 0.5, 1.0};
// The dots fade out over this share of the morph; the content stays
// invisible for the first `kContentHold` and fades in over the rest.
inline constexpr double kTypingDotsShare = 0.4;
inline constexpr double kContentHold = 0.3;

// Where the typing bubble's frame lies in its cell: the distance of its top
// from the cell's top, its left x, width and height.
struct TypingBubbleFrame {
  double top = 0, x = 0, width = 0, height = 0;
  bool operator==(const TypingBubbleFrame&) const = default;
};

// A morph from the typing capsule to the message bubble, both in the
// bubble's own coordinates (the target is the bubble's bounds).
struct TypingMorph {
  Rect from;
  Rect to;
  double fromRadius = 0;
  double toRadius = 0;
};

struct TypingMorphFrame {
  Rect rect;
  double radius = 0;
  double dotsOpacity = 0;
  double contentOpacity = 0;
};

// The morph from a typing frame (cell coordinates) into a bubble placed at
// `bubble` (cell coordinates): radii min(h / 2, 17) at both ends.
TypingMorph typingMorph(TypingBubbleFrame from, Rect bubble);

// The frame at linear time t (0 … 1): the geometry along the timing curve,
// the dots from 1 to 0 over the first 40 %, the content 0 until 30 % and
// then linearly to 1.
TypingMorphFrame typingMorphFrame(const TypingMorph& morph, double t);

}  // namespace app::cells
