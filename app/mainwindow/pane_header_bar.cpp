#include "app/mainwindow/pane_header_bar.h"

#include <giomm/menumodel.h>

namespace app::mainwindow {

void setUpSidebarButton(Gtk::ToggleButton& button) {
  button.set_icon_name("sidebar-show-symbolic");
  button.set_tooltip_text("Toggle Sidebar");
}

PaneHeaderBar::PaneHeaderBar(images::AvatarImages* images, const WindowMenus& menus) : header(images) {
  set_title_widget(header);
  header.set_halign(Gtk::Align::CENTER);
  setUpSidebarButton(sidebarButton);
  sidebarButton.set_visible(false);
  pack_start(sidebarButton);

  primaryMenu.set_icon_name("open-menu-symbolic");
  primaryMenu.set_tooltip_text("Main Menu");
  gtk_menu_button_set_primary(primaryMenu.gobj(), TRUE);
  if (menus.primary) primaryMenu.set_menu_model(menus.primary);
  primaryMenu.set_visible(static_cast<bool>(menus.primary));
  chatMenu.set_icon_name("view-more-symbolic");
  chatMenu.set_tooltip_text("Chat Menu");
  if (menus.chat) chatMenu.set_menu_model(menus.chat);
  chatMenu.set_visible(false);
  hasChatMenu_ = static_cast<bool>(menus.chat);
  // From the end: the primary menu last, as desktop header bars have it.
  pack_end(primaryMenu);
  pack_end(chatMenu);
  pack_end(chatButtons);
}

void PaneHeaderBar::showChatControls(const std::set<ChatButtonKind>& kinds, bool chatShown) {
  chatButtons.show(kinds);
  chatMenu.set_visible(hasChatMenu_ && chatShown);
}

}  // namespace app::mainwindow
