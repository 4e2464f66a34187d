/*
 * Builds a list's context menu around one shared row index, which the secondary click writes
 * before the menu opens and the actions read when an item is chosen.
 */
#include "app/sheets/row_menu.h"

#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/gestureclick.h>

#include <memory>

#include "platform/ui/tool_tips.h"

namespace app::sheets {

void attachRowMenu(Gtk::ListBox& list, Gtk::PopoverMenu& menu, Gtk::Widget& owner, const std::string& group,
                   std::vector<RowMenuItem> items) {
  auto row = std::make_shared<int>(-1);  // the row the open menu acts on
  auto actions = Gio::SimpleActionGroup::create();
  auto model = Gio::Menu::create();
  for (auto& item : items) {
    // Each handler shares ownership of `row`, so the index outlives this call.
    actions->add_action(item.action, [row, run = std::move(item.run)] { run(*row); });
    model->append(item.label, group + "." + item.action);
  }
  owner.insert_action_group(group, actions);
  menu.set_menu_model(model);
  menu.set_has_arrow(false);
  menu.set_parent(list);
  platform::ui::HideToolTipsWhileOpen(menu);
  auto secondary = Gtk::GestureClick::create();
  secondary->set_button(GDK_BUTTON_SECONDARY);
  // `menu` is held by reference and must live as long as `list` can receive clicks.
  secondary->signal_pressed().connect([&list, &menu, row](int, double x, double y) {
    auto* at = list.get_row_at_y(int(y));
    *row = at ? at->get_index() : -1;
    // The menu's parent is `list`, so the click's coordinates serve unchanged.
    menu.set_pointing_to(Gdk::Rectangle(int(x), int(y), 1, 1));
    menu.popup();
  });
  list.add_controller(secondary);
}

}  // namespace app::sheets
