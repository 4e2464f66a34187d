// The chat's table: a RowTable that lets the interactive parts of message
// rows take a press themselves, selects messages with a marquee dragged over
// empty space, and turns a touchpad swipe to the right on a message into a
// reply (the row follows the fingers, an arrow badge grows behind it and
// arms at 60). The chat view sets the closures once; the rules live in
// table_gestures.h. Views inside rows that take a press themselves
// (attachments, photo decks, reaction badges, caption cells) mark themselves
// with platform::ui::MarkTakesPress: a press on them never starts a
// marquee. Main thread.
#pragma once

#include <functional>

#include "app/chat/table_gestures.h"
#include "platform/ui/row_table.h"

namespace app::chat {

class ReplyBadgeView;

class ChatTableView : public platform::ui::RowTable {
 public:
  ChatTableView();
  ~ChatTableView() override;

  ChatTableClosures closures;
  // After every layout pass, once the rows' views are where they are drawn
  // (so that what follows their place, the own bubbles' gradient, is right
  // in every frame: rows move without a scroll when they reflow or slide).
  std::function<void()> onLayout;

  // For tests: the state machines, the marquee and the badge.
  const MarqueeSelection& marquee() const { return marquee_; }
  const ReplySwipeTracker& swipe() const { return swipe_; }
  Gtk::Widget& marqueeView() const { return *marqueeView_; }
  ReplyBadgeView& replyBadge() const { return *badge_; }
  // Feeds a scroll step as the scroll controller does; true when swallowed.
  bool handleScroll(const ScrollStep& step) { return swipe_.handle(step); }
  // A press, drags and a release as the drag gesture reports them, in the
  // widget's coordinates; false when the press was left to the rows.
  bool pressAt(double x, double y, MarqueeModifiers modifiers);
  void dragTo(double x, double y);
  void release();

 protected:
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void showSwipe(const ReplySwipe& swipe, const SwipeLook& look);
  void endSwipe(const ReplySwipe& swipe);

  MarqueeSelection marquee_{closures};
  ReplySwipeTracker swipe_;
  Gtk::Widget* marqueeView_ = nullptr;  // owned as a child
  ReplyBadgeView* badge_ = nullptr;     // owned as a child
  std::optional<Rect> marqueeRect_;
  Rect badgeFrame_;
  bool inScrollGesture_ = false;
  std::unique_ptr<platform::ui::EasedAnimation> springBack_;
  Gtk::Widget* springCell_ = nullptr;  // the cell springing back
  std::unique_ptr<platform::ui::EasedAnimation> badgeFade_;
};

// The round arrow badge behind a swiped message: quaternary grey, blue when
// armed with the arrow turning white and bouncing. Never a pick target.
class ReplyBadgeView : public Gtk::Widget {
 public:
  ReplyBadgeView();
  ~ReplyBadgeView() override;
  void setArmed(bool armed);
  bool isArmed() const { return armed_; }
  Gtk::Widget& arrow() const { return *arrow_; }

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  Gtk::Widget* arrow_ = nullptr;  // owned as a child
  bool armed_ = false;
};

}  // namespace app::chat
