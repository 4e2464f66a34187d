// The right-click menu of a sheet's list: its items act on the row the
// pointer was on when the menu opened (-1 when it was on none).
#pragma once

#include <gtkmm/listbox.h>
#include <gtkmm/popovermenu.h>

#include <functional>
#include <string>
#include <vector>

namespace app::sheets {

struct RowMenuItem {
  std::string label;
  std::string action;  // the action's name inside `group`
  std::function<void(int row)> run;
};

// Fills `menu` with `items`, installs their actions as `group` on `owner`
// and opens the menu on a secondary click over `list`. The menu is parented
// to `list`; its owner unparents it.
void attachRowMenu(Gtk::ListBox& list, Gtk::PopoverMenu& menu, Gtk::Widget& owner, const std::string& group,
                   std::vector<RowMenuItem> items);

}  // namespace app::sheets
