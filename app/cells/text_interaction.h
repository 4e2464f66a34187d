// The rules of pointer input on message text, apart from the widget: a press
// on a link opens it on release unless the pointer moved more than 4 px,
// which drags it instead; multi-clicks right after the chat view allowed
// selection are ignored; which cursor shows where. Pure.
#pragma once

#include <optional>
#include <string>

#include "app/cells/message_text.h"

namespace app::cells {

class LinkPress {
 public:
  enum class Outcome { none, open, drag };

  void press(LinkRun link, double x, double y);
  // A move while the link is pressed: `drag`, once, when the pointer gets
  // more than 4 px from where it went down.
  Outcome move(double x, double y);
  // The release: `open` unless the link was dragged; the press ends.
  Outcome release();
  bool active() const { return link_.has_value(); }
  const std::optional<LinkRun>& link() const { return link_; }

 private:
  std::optional<LinkRun> link_;
  bool dragged_ = false;
  double x_ = 0, y_ = 0;
};

// True for a double or triple click that comes sooner than the desktop's
// double-click interval + 0.1 s after selection was allowed (in seconds of
// the monotonic clock).
bool ignoresMultiClick(int clicks, double now, double allowedAt, double doubleClickSeconds);

enum class TextCursor { arrow, pointingHand, iBeam };
// Over a link the pointing hand; elsewhere the I-beam while selection is allowed, else the arrow.
TextCursor textCursor(bool overLink, bool selectionAllowed);

}  // namespace app::cells
