// ReplyQuoteView: the outlined quote of the message a reply answers, above
// the reply's bubble: a 13 px label of at most three lines inside a 1 px
// tertiary outline of radius 17. While it has a click handler the whole quote
// is one target with the pointing cursor; a press shows a faint highlight
// that follows the pointer in and out, and a release inside clicks.
// ReplyConnectorView: the thin line from under the quote down into the side
// of the message (message_cell_rules.h gives its path); it never takes a
// pointer. Main thread.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <string>
#include <vector>

#include "app/cells/bubble_geometry.h"

namespace Gtk {
class Label;
}

namespace app::cells {

class ReplyQuoteView : public Gtk::Widget {
 public:
  ReplyQuoteView();
  ~ReplyQuoteView() override;

  // The quoted text, or "Attachment" when it is empty; the label wraps at
  // `labelMaxWidth` (the layout's maximum width − 24).
  void setQuote(const std::string& text, double labelMaxWidth);
  // None: not clickable, presses reach the label.
  void setOnClick(std::function<void()> onClick);
  bool isClickable() const { return static_cast<bool>(onClick_); }
  Gtk::Label& label() const { return *label_; }

  void setPressed(bool pressed);
  bool isPressed() const { return pressed_; }

  // The primary button's press, drags and release in the quote's
  // coordinates, as its gesture reports them (widget tests call them).
  void pointerPressed(double x, double y);
  void pointerMoved(double x, double y);
  void pointerReleased(double x, double y);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  bool inside(double x, double y) const;

  Gtk::Label* label_ = nullptr;  // owned as a child
  double labelMaxWidth_ = 400;
  std::function<void()> onClick_;
  bool pressed_ = false;
  bool tracking_ = false;
  gulong styleHandler_ = 0;
};

class ReplyConnectorView : public Gtk::Widget {
 public:
  ReplyConnectorView();
  ~ReplyConnectorView() override;

  // The quote's and the target's frames in the connector's coordinates.
  void update(bool onLeft, Rect quote, Rect target);
  const std::vector<PathStep>& path() const { return path_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  std::vector<PathStep> path_;
  gulong styleHandler_ = 0;
};

}  // namespace app::cells
