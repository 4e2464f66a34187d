// Menu items that show an icon before their title. GTK's popover menus show
// a plain item's icon only when the item has no title, so such an item is a
// custom item of the model (it keeps its title, action and target as
// attributes), which AddIconItems fills, once the popover exists, with a flat
// button: the icon, the title, a click that runs the action with its target
// and closes the menu. Main thread only.
#pragma once

#include <glibmm/variant.h>

#include <string>

namespace Gio {
class MenuItem;
}
namespace Gtk {
class PopoverMenu;
}

namespace platform::ui {

Glib::RefPtr<Gio::MenuItem> MakeIconMenuItem(const std::string& title, const std::string& action,
                                             const Glib::VariantBase& target, const std::string& iconName);

// Fills the popover's icon items (in its model and the model's sections); does
// nothing for a model without them.
void AddIconItems(Gtk::PopoverMenu& popover);

}  // namespace platform::ui
