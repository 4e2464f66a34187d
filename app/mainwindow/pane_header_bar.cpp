/*
 * Builds a header bar with the chat's header as its centred title, a sidebar toggle at the start,
 * and chat buttons and two menu buttons at the end. The constructor records which menus it was
 * given; the later show calls combine that with their arguments, so the button of a menu not
 * supplied stays hidden.
 */
#include "app/mainwindow/pane_header_bar.h"

#include <giomm/menumodel.h>

namespace app::mainwindow {

void setUpSidebarButton(Gtk::ToggleButton& button) {
  button.set_icon_name("sidebar-show-symbolic");
  button.set_tooltip_text("Toggle Sidebar");
}

void setMenuOnFirstOpen(Gtk::MenuButton& button, const Glib::RefPtr<Gio::MenuModel>& menu) {
  if (!menu) return;
  button.set_create_popup_func([&button, menu] {
    // GTK runs this before each popup, so the check keeps later openings from setting the model
    // again.
    if (!button.get_menu_model()) button.set_menu_model(menu);
  });
}

void setUpPrimaryMenuButton(Gtk::MenuButton& button, const WindowMenus& menus) {
  button.set_icon_name("open-menu-symbolic");
  button.set_tooltip_text("Main Menu");
  setMenuOnFirstOpen(button, menus.primary);
  button.set_visible(static_cast<bool>(menus.primary));
  gtk_menu_button_set_primary(button.gobj(), static_cast<bool>(menus.primary));
}

PaneHeaderBar::PaneHeaderBar(images::AvatarImages& images, const WindowMenus& menus) : header(images) {
  set_title_widget(header);
  header.set_halign(Gtk::Align::CENTER);
  setUpSidebarButton(sidebarButton);
  sidebarButton.set_visible(false);
  pack_start(sidebarButton);

  setUpPrimaryMenuButton(primaryMenu, menus);
  hasPrimaryMenu_ = static_cast<bool>(menus.primary);
  chatMenu.set_icon_name("view-more-symbolic");
  chatMenu.set_tooltip_text("Chat Menu");
  setMenuOnFirstOpen(chatMenu, menus.chat);
  chatMenu.set_visible(false);
  hasChatMenu_ = static_cast<bool>(menus.chat);
  // From the end: the primary menu last, as desktop header bars have it.
  pack_end(primaryMenu);
  // Each pack_end lands left of the one before, giving chat buttons, chat menu, primary menu from
  // left to right.
  pack_end(chatMenu);
  pack_end(chatButtons);
}

// F10 opens the shown one of a window's primary menus.
void PaneHeaderBar::showPrimaryMenu(bool shown) {
  // Visibility and the primary flag change together, so a hidden button doesn't claim F10.
  primaryMenu.set_visible(hasPrimaryMenu_ && shown);
  gtk_menu_button_set_primary(primaryMenu.gobj(), hasPrimaryMenu_ && shown);
}

void PaneHeaderBar::showChatControls(const std::set<ChatButtonKind>& kinds, bool chatShown) {
  chatButtons.show(kinds);
  chatMenu.set_visible(hasChatMenu_ && chatShown);
}

}  // namespace app::mainwindow
