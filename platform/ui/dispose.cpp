#include "platform/ui/dispose.h"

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

}  // namespace platform::ui
