// What the chat's table does with the pointer, as plain state machines the
// view feeds with its events: marquee selection over empty space, and the
// swipe to reply on a message (a touchpad's two-finger swipe to the right).
// The chat view answers the table's questions through five closures; an
// unset closure counts as "no". Points and rectangles are in the table's
// coordinates (y-down, row 0 at y 0). Main thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/row_table_layout.h"

namespace Gtk {
class Widget;
}

namespace app::chat {

using platform::ui::Rect;

struct Point {
  double x = 0;
  double y = 0;
};

// The message under a reply swipe: the cell that slides, the frame of the
// message's visible content, and what starts the reply.
struct ReplySwipe {
  Gtk::Widget* cell = nullptr;
  Rect contentFrame;
  std::function<void()> reply;
};

struct ChatTableClosures {
  // Whether the point lies on the content of a message.
  std::function<bool(Point)> hitsMessage;
  // The IDs of the messages whose content the rectangle touches, in row order.
  std::function<std::vector<std::string>(const Rect&)> messageIDs;
  std::function<std::set<std::string>()> currentSelection;
  // Replaces the chat's selection; the second argument is the anchor.
  std::function<void(const std::set<std::string>&, const std::optional<std::string>&)> applyMarqueeSelection;
  // The reply target under the point, if any.
  std::function<std::optional<ReplySwipe>(Point)> replySwipeTarget;
};

// Ctrl stands for Command; Shift is Shift.
struct MarqueeModifiers {
  bool command = false;
  bool shift = false;
};

// With Command, the base with each marquee ID toggled; otherwise the union.
std::set<std::string> MarqueeResult(const std::set<std::string>& base, const std::vector<std::string>& ids,
                                    MarqueeModifiers modifiers);

class MarqueeSelection {
 public:
  explicit MarqueeSelection(const ChatTableClosures& closures) : closures_(closures) {}

  // A press at `point`. False: no marquee (messageIDs unset, or the press is
  // on a message); the press goes to the table's own handling. True: the
  // base is applied at once (no modifier clears the selection).
  bool press(Point windowPoint, Point point, MarqueeModifiers modifiers);
  // A drag to `point`: the marquee's rectangle. The selection changes only
  // when messageIDs answers something else than before.
  Rect drag(Point point);
  // The button went up; true when a marquee was shown (it is hidden now).
  bool release();

  bool pressed() const { return pressed_; }
  bool shown() const { return shown_; }

 private:
  void apply(const std::vector<std::string>& ids);

  const ChatTableClosures& closures_;
  bool pressed_ = false;
  bool shown_ = false;
  MarqueeModifiers modifiers_;
  std::set<std::string> base_;
  Point start_;
  std::vector<std::string> last_;
};

// How the swipe looks at a distance: the cell's offset (up to 60 the
// distance, then easing towards 90), the progress 0…1 reaching 1 at 60, the
// badge's side (15 to 30) and frame (its centre 26 from the left, level with
// the content's middle), its opacity, and whether the swipe is armed.
struct SwipeLook {
  double offset = 0;
  double progress = 0;
  double badgeSide = 0;
  Rect badgeFrame;
  double badgeAlpha = 0;
  bool armed = false;
};
SwipeLook SwipeLookAt(double distance, const Rect& contentFrame);

// The inset of the badge's arrow on each side for a badge of that size.
double ReplyArrowInset(double badgeSize);

// One scroll event as the table gets it. `dx`, `dy` are the deltas as the
// toolkit gives them, after the desktop's natural-scrolling setting: dx < 0
// moves the content to the right. `precise` is a touchpad (not a wheel).
enum class ScrollPhase { began, changed, ended, cancelled };
struct ScrollStep {
  ScrollPhase phase = ScrollPhase::changed;
  double dx = 0;
  double dy = 0;
  bool precise = true;
  Point point;
};

class ReplySwipeTracker {
 public:
  enum class Gesture { undecided, reply, other };
  // What the view shows.
  struct Show {
    std::function<void(const ReplySwipe&)> began;  // badge in place, unarmed, transparent
    std::function<void(const ReplySwipe&, const SwipeLook&)> moved;
    std::function<void(bool armed)> armedChanged;
    std::function<void(const ReplySwipe&)> ended;  // the cell springs back, the badge fades
  };

  ReplySwipeTracker(const ChatTableClosures& closures, Show show) : closures_(closures), show_(std::move(show)) {}

  // True when the event is the swipe's: it must not reach the scrolled window.
  bool handle(const ScrollStep& step);

  Gesture gesture() const { return gesture_; }
  bool swiping() const { return swipe_.has_value(); }
  double distance() const { return distance_; }
  bool armed() const { return armed_; }

 private:
  void begin(ReplySwipe target);
  void update();
  void end(bool commit);

  const ChatTableClosures& closures_;
  Show show_;
  Gesture gesture_ = Gesture::undecided;
  std::optional<ReplySwipe> swipe_;
  double distance_ = 0;
  bool armed_ = false;
};

}  // namespace app::chat
