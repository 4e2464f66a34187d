// The GTK side of the menus (menus.h): the primary menu as a Gio::Menu for
// the windows' menu buttons, the application accelerators, the account
// submenu refilled in place, and the validation rules applied to the
// application's actions.
#pragma once

#include <glibmm/refptr.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/menus.h"

namespace Gio {
class ActionMap;
class Menu;
}  // namespace Gio
namespace Gtk {
class Application;
}

namespace app::shell {

struct PrimaryMenu {
  Glib::RefPtr<Gio::Menu> menu;
  Glib::RefPtr<Gio::Menu> account;  // the account submenu, filled by FillAccountMenu
  Glib::RefPtr<Gio::Menu> chat;     // the Chat submenu, also the chat's own menu in its header bar
};

// The primary menu: first a section with one submenu per Menu after the
// first, then the first menu's (the application's) sections, as a desktop's
// primary menu ends with the application's own commands; GTK draws
// separators between sections. An item hidden without its action is left
// out while no window or application offers the action.
PrimaryMenu BuildPrimaryMenu(const std::vector<Menu>& menus);

// `accel` and, for an accelerator with Shift, the same accelerator with the
// key that Shift gives on this display's keyboard layout ("<Shift><Control>2"
// also as "<Shift><Control>at" on a US layout, where Shift+2 arrives as "at").
std::vector<std::string> ResolvedAccelerators(const std::string& accel);

// Empties `menu` and fills it: the account items (app.switch-account with the
// key as target, the subtitle on a second line), then in a section of its own
// the log-out command titled by `logOut`. Also sets the items' accelerators
// on `app` when given. app.switch-account is a stateful action whose string
// state is the active account's key: GTK then draws the active account's item
// checked (a radio item), which is the item's `checked`.
void FillAccountMenu(Gio::Menu& menu, const std::vector<AccountMenuItem>& items, const Validation& logOut,
                     Gtk::Application* app = nullptr);

// Gives the items of `action` (a detailed action name such as
// "win.toggleUnread") in `menu`, its sections and submenus the title `title`;
// items that already have it are left as they are.
void SetItemTitle(Gio::Menu& menu, std::string_view action, const std::string& title);

// Applies ValidateAppAction to the application's own actions found in
// `actions`: enabled, and the state of toggles. Missing actions are skipped.
void ApplyValidation(Gio::ActionMap& actions, const MenuState& state);

}  // namespace app::shell
