#include "platform/ui/dispose.h"

#include <glibmm/main.h>
#include <gtkmm/popover.h>
#include <gtkmm/widget.h>

namespace platform::ui {

ChildrenLeaveOnDispose::ChildrenLeaveOnDispose(Gtk::Widget& owner) {
  disposing_ = owner.signal_destroy().connect([&owner] { UnparentChildren(owner); });
}

ChildrenLeaveOnDispose::~ChildrenLeaveOnDispose() { disposing_.disconnect(); }

void UnparentChildren(Gtk::Widget& owner) {
  if (!owner.gobj()) return;
  while (auto* child = owner.get_first_child()) child->unparent();
}

void UnparentWhenClosed(Gtk::Popover& popover) {
  popover.signal_closed().connect([&popover] {
    // Bound to the popover: dropped when it is destroyed first (with its parent).
    Glib::signal_idle().connect_once(sigc::mem_fun(popover, &Gtk::Widget::unparent));
  });
}

}  // namespace platform::ui
