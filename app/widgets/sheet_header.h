// The header of a modal sheet: its title centred at the top (13 pt,
// semibold, ellipsized when long), an optional dimmed line under it, and the
// round close button at the top right, whose Escape works anywhere in the
// sheet. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <string>

namespace app::widgets {

class SheetHeader : public Gtk::Overlay {
 public:
  explicit SheetHeader(std::function<void()> onClose);

  Gtk::Label& title() { return title_; }
  const Gtk::Label& title() const { return title_; }
  // The line under the title (the members sheet's count); hidden until shown.
  Gtk::Label& subtitle() { return subtitle_; }
  const Gtk::Label& subtitle() const { return subtitle_; }

 private:
  Gtk::Box titles_{Gtk::Orientation::VERTICAL};
  Gtk::Label title_, subtitle_;
};

}  // namespace app::widgets
