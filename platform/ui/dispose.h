// Children that leave when GTK disposes of their custom parent widget. A
// managed widget is disposed and finalized by GTK, and its C++ destructor,
// which would unparent its parts, runs only afterwards; GTK warns about a
// widget finalized with children left (and those keep a dangling parent).
// A member of this type unparents them when GTK disposes of the owner; the
// owner's destructor still unparents what it holds for the unmanaged case.
#pragma once

#include <sigc++/connection.h>

namespace Gtk {
class Popover;
class Widget;
}

namespace platform::ui {

class ChildrenLeaveOnDispose {
 public:
  explicit ChildrenLeaveOnDispose(Gtk::Widget& owner);
  ~ChildrenLeaveOnDispose();
  ChildrenLeaveOnDispose(const ChildrenLeaveOnDispose&) = delete;
  ChildrenLeaveOnDispose& operator=(const ChildrenLeaveOnDispose&) = delete;

 private:
  sigc::connection disposing_;
};

// Unparents every child of `owner`, for its destructor. Nothing when GTK has
// finalized the owner already (the C++ destructor of a managed widget runs
// after its C object is gone).
void UnparentChildren(Gtk::Widget& owner);

// A managed popover that goes when it closes: it is unparented, which frees
// it, on the main loop's next idle turn (GTK still uses it while its closed
// signal runs). Nothing happens when its parent goes first and takes it along.
void UnparentWhenClosed(Gtk::Popover& popover);

}  // namespace platform::ui
