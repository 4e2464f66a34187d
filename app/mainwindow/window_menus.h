// The menus a window that shows a chat offers in its header bar: the
// application's primary menu and the chat's own menu (the primary menu's
// Chat submenu). Their items name "app." and "win." actions, which GTK
// looks up in the window the menu opens from. Either may be absent (tests).
#pragma once

#include <glibmm/refptr.h>

namespace Gio {
class MenuModel;
}

namespace app::mainwindow {

struct WindowMenus {
  Glib::RefPtr<Gio::MenuModel> primary;
  Glib::RefPtr<Gio::MenuModel> chat;
};

}  // namespace app::mainwindow
