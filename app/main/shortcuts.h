// The application's keyboard shortcuts as one table: the primary menu's
// commands by their submenu, the signed-in accounts' and the main window's
// chat-list and scroll keys. The application installs its accelerators from
// it and the Keyboard Shortcuts window lists it, so the two never differ.
#pragma once

#include <string>
#include <vector>

#include "app/shell/menus.h"

typedef struct _GtkWindow GtkWindow;
namespace Gtk {
class Application;
}

namespace app::main {

struct ShortcutKey {
  std::string action;  // detailed action name
  std::string accel;   // GTK accelerator
};
// One row of the shortcuts window: a title and the keys that run it.
struct Shortcut {
  std::string title;
  std::vector<ShortcutKey> keys;
};
struct ShortcutGroup {
  std::string title;
  std::vector<Shortcut> shortcuts;
};

// The application menu's shortcuts come first as "General", then each
// submenu's in the menus' order (the accounts' in the Account group), then
// the main window's. Titles are the menu items' without a closing ellipsis.
std::vector<ShortcutGroup> ApplicationShortcuts(const std::vector<shell::Menu>& menus,
                                                const std::vector<shell::AccountMenuItem>& accounts);

// Sets each action's accelerators on `app`, each also in the forms the
// keyboard layout needs (shell::ResolvedAccelerators).
void InstallShortcuts(Gtk::Application& app, const std::vector<ShortcutGroup>& groups);

// The accelerator text a row shows: a run of keys that differ only in their
// consecutive digits as a range ("<Primary>1...9"), otherwise the keys
// separated by spaces.
std::string ShownAccelerators(const Shortcut& shortcut);

// A new GtkShortcutsWindow listing the groups; GTK owns it (it is destroyed when closed).
GtkWindow* MakeShortcutsWindow(const std::vector<ShortcutGroup>& groups);

}  // namespace app::main
