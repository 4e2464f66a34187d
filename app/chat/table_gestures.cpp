/*
 * Turns pointer and touchpad events into a marquee selection and a swipe to reply.
 * MarqueeSelection needs press() before drag(): the press fixes the start point, base and
 * modifiers from which each changed answer is recomputed. ReplySwipeTracker takes every scroll
 * step in handle(), which decides once per gesture who owns it and then goes through begin(),
 * update() and end(). SwipeLookAt() holds no state. Both classes keep a reference to the closures,
 * which must outlive them.
 */
#include "app/chat/table_gestures.h"

#include <algorithm>
#include <cmath>

namespace app::chat {
namespace {

constexpr double kArmDistance = 60;

}  // namespace

std::set<std::string> MarqueeResult(const std::set<std::string>& base, const std::vector<std::string>& ids,
                                    MarqueeModifiers modifiers) {
  std::set<std::string> out = base;
  for (const auto& id : ids) {
    if (modifiers.command) {
      // Against the base of the press, so dragging back restores it.
      if (base.contains(id)) {
        out.erase(id);
      } else {
        out.insert(id);
      }
    } else {
      out.insert(id);
    }
  }
  return out;
}

bool MarqueeSelection::press(Point windowPoint, Point point, MarqueeModifiers modifiers) {
  pressed_ = false;
  shown_ = false;
  if (!closures_.messageIDs) return false;
  if (closures_.hitsMessage && closures_.hitsMessage(windowPoint)) return false;
  pressed_ = true;
  modifiers_ = modifiers;
  base_.clear();
  if ((modifiers.command || modifiers.shift) && closures_.currentSelection) base_ = closures_.currentSelection();
  start_ = point;
  // An empty list is what gets applied next, so a drag that touches no message yet doesn't apply
  // again.
  last_.clear();
  apply({});
  return true;
}

Rect MarqueeSelection::drag(Point point) {
  shown_ = true;
  Rect rect{std::min(start_.x, point.x), std::min(start_.y, point.y), std::abs(point.x - start_.x),
            std::abs(point.y - start_.y)};
  std::vector<std::string> ids = closures_.messageIDs ? closures_.messageIDs(rect) : std::vector<std::string>{};
  if (ids != last_) {
    apply(ids);
    last_ = std::move(ids);
  }
  return rect;
}

bool MarqueeSelection::release() {
  bool wasShown = shown_;
  pressed_ = false;
  shown_ = false;
  return wasShown;
}

void MarqueeSelection::apply(const std::vector<std::string>& ids) {
  if (!closures_.applyMarqueeSelection) return;
  std::optional<std::string> anchor;
  // IDs come in row order, so the anchor is the lowest message touched, even when dragging
  // upwards.
  if (!ids.empty()) anchor = ids.back();
  closures_.applyMarqueeSelection(MarqueeResult(base_, ids, modifiers_), anchor);
}

SwipeLook SwipeLookAt(double distance, const Rect& contentFrame) {
  SwipeLook look;
  double d = std::max(distance, 0.0);
  // The curve leaves 60 with slope 1, so the cell slows down without a jump. At 120 the offset is
  // 60 + 30 * (1 - e^-2), about 85.9.
  look.offset = d <= kArmDistance ? d : kArmDistance + 30 * (1 - std::exp(-(d - kArmDistance) / 30));
  look.progress = std::min(d / kArmDistance, 1.0);
  look.badgeSide = std::round((look.progress * 0.5 + 0.5) * 30);
  look.badgeFrame = {std::round(26 - look.badgeSide / 2), std::round(contentFrame.midY() - look.badgeSide / 2),
                     look.badgeSide, look.badgeSide};
  look.badgeAlpha = look.progress;
  look.armed = d >= kArmDistance;
  return look;
}

double ReplyArrowInset(double badgeSize) { return std::round(0.26 * badgeSize); }

bool ReplySwipeTracker::handle(const ScrollStep& step) {
  if (!step.precise || !closures_.replySwipeTarget) return false;
  bool finishing = step.phase == ScrollPhase::ended || step.phase == ScrollPhase::cancelled;
  if (step.phase == ScrollPhase::began) {
    // A swipe whose end never arrived is closed without a reply before the new gesture is judged.
    if (gesture_ == Gesture::reply) end(false);
    gesture_ = Gesture::undecided;
  }
  // Positive when the fingers (and the content) move to the right.
  double dx = -step.dx;
  if (gesture_ == Gesture::undecided) {
    if (step.dx == 0 && step.dy == 0) {
      if (finishing) gesture_ = Gesture::undecided;
      return false;  // the decision waits for movement
    }
    std::optional<ReplySwipe> target;
    // An exact diagonal fails the strict comparison and scrolls. Once a target is found, later
    // vertical movement doesn't give the swipe up.
    if (std::abs(step.dx) > std::abs(step.dy) && dx > 0) target = closures_.replySwipeTarget(step.point);
    if (!target) {
      gesture_ = finishing ? Gesture::undecided : Gesture::other;
      return false;
    }
    begin(std::move(*target));
  }
  if (gesture_ == Gesture::reply) {
    // The deciding step falls through to here, so its own movement counts. The finishing step
    // counts too: 55 plus a last 5 reaches 60 and replies.
    distance_ = std::max(0.0, distance_ + dx);
    if (finishing) {
      gesture_ = Gesture::undecided;
      end(step.phase == ScrollPhase::ended && distance_ >= kArmDistance);
    } else {
      update();
    }
    return true;
  }
  // other: the table scrolls.
  if (finishing) gesture_ = Gesture::undecided;
  return false;
}

void ReplySwipeTracker::begin(ReplySwipe target) {
  gesture_ = Gesture::reply;
  swipe_ = std::move(target);
  distance_ = 0;
  armed_ = false;
  if (show_.began) show_.began(*swipe_);
}

void ReplySwipeTracker::update() {
  SwipeLook look = SwipeLookAt(distance_, swipe_->contentFrame);
  if (show_.moved) show_.moved(*swipe_, look);
  if (look.armed != armed_) {
    armed_ = look.armed;
    if (show_.armedChanged) show_.armedChanged(armed_);
  }
}

void ReplySwipeTracker::end(bool commit) {
  if (!swipe_) return;
  // Emptied before the callbacks run, so they already see swiping() as false.
  ReplySwipe swipe = std::move(*swipe_);
  swipe_.reset();
  if (show_.ended) show_.ended(swipe);
  if (commit && swipe.reply) swipe.reply();
}

}  // namespace app::chat
