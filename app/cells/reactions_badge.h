// ReactionsBadge: the pill at a corner of a bubble that sums up a message's
// reactions (up to three distinct emoji and the count). A flat button, so it
// has the button role, keyboard activation and a click on release inside; it
// takes its presses itself (the chat table starts no marquee on it). 24 high,
// at least 24 wide, radius 12, a 2 px border in the window's background.
// Main thread.
#pragma once

#include <gtkmm/button.h>

#include <functional>
#include <string>
#include <vector>

#include "app/cells/bubble_view.h"

namespace Gtk {
class Label;
}

namespace app::cells {

class ReactionsBadge : public Gtk::Button {
 public:
  ReactionsBadge();
  ~ReactionsBadge() override;

  // The emoji of all reactions in the message's order (repeats included);
  // `mine`: the user's own reaction is among them, which fills the pill with
  // `color` and writes in white; otherwise the incoming grey and label colour.
  void configure(const std::vector<std::string>& emojis, bool mine, Rgba color);

  std::function<void()> onClick;

  std::string text() const;
  const std::string& accessibleLabel() const { return accessibleLabel_; }
  bool isMine() const { return mine_; }
  StyleColor fillColor() const { return fill_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Gtk::Label* label_ = nullptr;  // the button's child
  StyleColor fill_ = StyleColor::incomingBubble();
  bool mine_ = false;
  std::string accessibleLabel_;
  gulong styleHandler_ = 0;
};

}  // namespace app::cells
