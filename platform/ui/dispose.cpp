#include "platform/ui/dispose.h"

#include <gtkmm/widget.h>

namespace platform::ui {

ChildrenLeaveOnDispose::ChildrenLeaveOnDispose(Gtk::Widget& owner) {
  disposing_ = owner.signal_destroy().connect([&owner] {
    while (auto* child = owner.get_first_child()) child->unparent();
  });
}

ChildrenLeaveOnDispose::~ChildrenLeaveOnDispose() { disposing_.disconnect(); }

}  // namespace platform::ui
