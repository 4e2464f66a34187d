/*
 * LinkPress works as a small state machine: press() arms it, one move past the threshold marks it
 * dragged, and release() disarms it; the two functions after it keep no state.
 */
#include "app/cells/text_interaction.h"

#include <cmath>
#include <utility>

namespace app::cells {

void LinkPress::press(LinkRun link, double x, double y) {
  link_ = std::move(link);
  dragged_ = false;
  x_ = x;
  y_ = y;
}

LinkPress::Outcome LinkPress::move(double x, double y) {
  if (!link_ || dragged_) return Outcome::none;
  // The distance is a straight line: 3,3 is about 4.24 px and drags, while 0,4 is exactly 4 and
  // doesn't.
  if (std::hypot(x - x_, y - y_) <= 4) return Outcome::none;
  dragged_ = true;
  return Outcome::drag;
}

LinkPress::Outcome LinkPress::release() {
  if (!link_) return Outcome::none;
  link_.reset();
  return std::exchange(dragged_, false) ? Outcome::none : Outcome::open;
}

bool ignoresMultiClick(int clicks, double now, double allowedAt, double doubleClickSeconds) {
  return clicks > 1 && now - allowedAt < doubleClickSeconds + 0.1;
}

TextCursor textCursor(bool overLink, bool selectionAllowed) {
  if (overLink) return TextCursor::pointingHand;
  return selectionAllowed ? TextCursor::iBeam : TextCursor::arrow;
}

}  // namespace app::cells
