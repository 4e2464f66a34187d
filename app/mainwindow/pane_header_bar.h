// PaneHeaderBar: the header bar over a chat, in a chat window and over the
// main window's chat pane. Its title is the chat header (avatar, name and
// subtitle, so they show once); at its end sit the chat buttons, the chat's
// menu and the primary menu (F10 opens it). The main window, whose sidebar
// header bar has the primary menu, shows this one's and the sidebar toggle
// only while the sidebar is hidden. Main thread.
#pragma once

#include <gtkmm/headerbar.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/togglebutton.h>

#include "app/mainwindow/chat_commands.h"
#include "app/mainwindow/chat_header_view.h"
#include "app/mainwindow/window_menus.h"

namespace app::mainwindow {

class PaneHeaderBar : public Gtk::HeaderBar {
 public:
  PaneHeaderBar(images::AvatarImages& images, const WindowMenus& menus);

  ChatHeaderView header;
  ChatButtons chatButtons;
  Gtk::MenuButton chatMenu;     // shown only with a menu, and by the owner only while a chat is shown
  Gtk::MenuButton primaryMenu;  // shown only with a menu
  Gtk::ToggleButton sidebarButton;  // hidden unless the owner shows it

  // Shows the chat buttons of `kinds` and the chat's menu while a chat is shown.
  void showChatControls(const std::set<ChatButtonKind>& kinds, bool chatShown);
  void showPrimaryMenu(bool shown);

 private:
  bool hasChatMenu_ = false;
  bool hasPrimaryMenu_ = false;
};

// The sidebar toggle's look, shared by the main window's two toggles.
void setUpSidebarButton(Gtk::ToggleButton& button);
// Gives `button` its menu as it first opens: building a menu's popover costs
// milliseconds a window's first frame need not wait for.
void setMenuOnFirstOpen(Gtk::MenuButton& button, const Glib::RefPtr<Gio::MenuModel>& menu);
// The primary menu's button, shared by the header bars that have one.
void setUpPrimaryMenuButton(Gtk::MenuButton& button, const WindowMenus& menus);

}  // namespace app::mainwindow
