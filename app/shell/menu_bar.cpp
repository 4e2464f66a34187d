#include "app/shell/menu_bar.h"

#include <gtkmm.h>

namespace app::shell {
namespace {

Glib::RefPtr<Gio::MenuItem> MakeItem(const std::string& title, const std::string& detailedAction) {
  return Gio::MenuItem::create(title, detailedAction);
}

std::string Unprefixed(std::string_view action) {
  auto dot = action.find('.');
  return std::string(dot == std::string_view::npos ? action : action.substr(dot + 1));
}

}  // namespace

Glib::RefPtr<Gio::Menu> BuildPrimaryMenu(const std::vector<Menu>& menus, Glib::RefPtr<Gio::Menu>* account) {
  auto bar = Gio::Menu::create();
  for (const auto& m : menus) {
    auto sub = Gio::Menu::create();
    for (const auto& section : m.sections) {
      auto sec = Gio::Menu::create();
      for (const auto& item : section) sec->append_item(MakeItem(item.title, item.action));
      sub->append_section(sec);
    }
    if (m.dynamic && account) *account = sub;
    bar->append_submenu(m.title, sub);
  }
  return bar;
}

void InstallAccelerators(Gtk::Application& app, const std::vector<Menu>& menus) {
  for (const auto& m : menus) {
    for (const auto& section : m.sections) {
      for (const auto& item : section) {
        if (!item.accel.empty()) app.set_accel_for_action(item.action, item.accel);
      }
    }
  }
}

void FillAccountMenu(Gio::Menu& menu, const std::vector<AccountMenuItem>& items, const Validation& logOut,
                     Gtk::Application* app) {
  menu.remove_all();
  if (!items.empty()) {
    auto accounts = Gio::Menu::create();
    for (const auto& a : items) {
      std::string label = a.subtitle ? a.title + "\n" + *a.subtitle : a.title;
      auto item = Gio::MenuItem::create(label, "");
      item->set_action_and_target(kActionSwitchAccount, Glib::Variant<Glib::ustring>::create(a.accountKey));
      accounts->append_item(item);
      if (app && !a.accel.empty()) {
        GVariant* target = g_variant_new_string(a.accountKey.c_str());
        gchar* detailed = g_action_print_detailed_name(kActionSwitchAccount, target);
        g_variant_unref(g_variant_ref_sink(target));
        app->set_accel_for_action(detailed, a.accel);
        g_free(detailed);
      }
    }
    menu.append_section(accounts);
  }
  auto out = Gio::Menu::create();
  auto item = Gio::MenuItem::create(logOut.title.value_or("Log Out…"), kActionLogOut);
  out->append_item(item);
  menu.append_section(out);
}

void ApplyValidation(Gio::ActionMap& actions, const MenuState& state) {
  for (const char* name : {kActionTogglePreferNicknames, kActionMarkAllRead, kActionLogOut}) {
    auto action = std::dynamic_pointer_cast<Gio::SimpleAction>(actions.lookup_action(Unprefixed(name)));
    if (!action) continue;
    Validation v = ValidateAppAction(name, state);
    action->set_enabled(v.enabled);
    if (v.checked && action->get_state_variant().gobj() != nullptr) action->set_state(Glib::Variant<bool>::create(*v.checked));
  }
}

}  // namespace app::shell
