// The rules of a message cell that need no display: the reactions badge's
// text, the reply quote's side, the path of the line from a quote down to its
// message, the tail's frame beside a bubble, the colour a tail takes from the
// visible part of the outgoing gradient, and when a double click opens the
// tapback picker. GTK coordinates: y grows downwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/cells/bubble_geometry.h"
#include "app/cells/palette.h"

namespace app::cells {

// Up to three distinct emoji in order of first occurrence, then " N" with the
// total number of reactions when there is more than one. Empty for none.
std::string reactionsBadgeText(const std::vector<std::string>& emojis);

// Whether a reply's quote hangs on the left: on the side of whoever wrote the
// quoted message. An unknown quoted sender puts it on the side away from the
// message (left for an own message), so the message is not moved in; an
// unknown account puts it on the left.
bool replyQuoteOnLeft(const std::optional<std::string>& quotedSenderID, const std::optional<std::string>& myID,
                      bool isFromMe);

// The connector from under the quote (3 below its bottom, 12 in from its
// edge on the hanging side) down to 10 above the target's middle, a quarter
// turn of radius 10 towards the target, and a level stroke that stops 4
// short of the target and reaches at most 44 from the vertical one. Only the
// start point when the quote ends 10 or less above the middle; no level
// stroke when the target is within 10 of the turn's end. The quadratic turn
// is given as its equivalent cubic.
std::vector<PathStep> replyConnectorPath(bool onLeft, Rect quote, Rect target);

// The tail's box beside a bubble's frame: r = bubbleCornerRadius high, r + 5.5
// wide, its bottom on the bubble's bottom; on the trailing side it starts r
// inside the bubble's right edge, on the leading side 5.5 left of its left edge.
Rect tailFrame(Rect bubble, TailSide side);

// The colour of evenly spaced gradient stops at t (0 the first, 1 the last).
Rgba gradientColorAt(const std::vector<Rgba>& colors, double t);

// Where a point at height `y` lies in the visible area, top 0, bottom 1,
// clamped; 1 when the area has no height.
double gradientLocation(Rect visible, double y);

// A double click on a message opens the tapback picker unless the message
// was already selected before the double click began (selected more than the
// double-click interval + 0.1 s ago). Times in monotonic seconds.
bool doubleClickOpensPicker(bool isSelected, double selectedAt, double now, double doubleClickInterval);

}  // namespace app::cells
