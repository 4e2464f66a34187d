// A small "Emoji" entry for reacting with any emoji: once shown it takes the
// focus and opens GTK's emoji chooser, which inserts the chosen emoji into
// it. At every change of the text the first emoji in it (see
// firstReactionEmoji) is noted in the recent reactions and reported; the
// entry is neither cleared nor closed. Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/popover.h>

#include <functional>
#include <string>

#include "platform/mainloop/env.h"

namespace platform::defaults {
class Defaults;
}

namespace app::sheets {

class EmojiInputViewController {
 public:
  // The recent list lives in `defaults`, which outlives the controller;
  // `env`: the idle turn after the popover appears.
  EmojiInputViewController(platform::mainloop::Env& env, platform::defaults::Defaults& defaults);
  ~EmojiInputViewController();
  EmojiInputViewController(const EmojiInputViewController&) = delete;
  EmojiInputViewController& operator=(const EmojiInputViewController&) = delete;

  std::function<void(const std::string&)> onPick;

  // The entry, 120 wide, in a box with margins of 10.
  Gtk::Widget& view() { return box_; }
  Gtk::Entry& field() { return field_; }
  // Focuses the entry and opens the emoji chooser (when the view is in a window).
  void viewDidAppear();

  // Shows a controller in a transient popover at `anchor`, which closes when
  // an emoji is reported (before `onPick`). The popover owns the controller
  // and unparents itself once closed; the pointer is valid until then.
  static Gtk::Popover* show(platform::mainloop::Env& env, Gtk::Widget& anchor, platform::defaults::Defaults& defaults,
                            std::function<void(const std::string&)> onPick);

 private:
  void textChanged();

  platform::mainloop::Env& env_;
  platform::mainloop::Env::Id appearIdle_ = 0;  // viewDidAppear once the popover is on screen
  platform::defaults::Defaults& defaults_;
  Gtk::Box box_;
  Gtk::Entry field_;
};

}  // namespace app::sheets
