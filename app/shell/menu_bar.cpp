/*
 * Turns the menu data into Gio models and keeps them current. BuildPrimaryMenu makes the model and
 * hands out references to the account and Chat submenus inside it, so FillAccountMenu and
 * SetItemTitle can later change a menu in place. ResolvedAccelerators supplies the key spellings
 * that FillAccountMenu registers with the application. ApplyValidation carries the results of
 * ValidateAppAction over to the actions, which the menu items refer to by name.
 */
#include "app/shell/menu_bar.h"

#include <gtkmm.h>

#include <algorithm>

namespace app::shell {
namespace {

Glib::RefPtr<Gio::MenuItem> MakeItem(const MenuBarItem& item) {
  auto made = Gio::MenuItem::create(item.title, item.action);
  // GTK evaluates this attribute when it shows the menu, so the item stays in the model and turns
  // up by itself once the action exists.
  if (item.hiddenWithoutAction) {
    made->set_attribute_value("hidden-when", Glib::Variant<Glib::ustring>::create("action-missing"));
  }
  return made;
}

Glib::RefPtr<Gio::Menu> MakeSection(const std::vector<MenuBarItem>& items) {
  auto section = Gio::Menu::create();
  for (const auto& item : items) section->append_item(MakeItem(item));
  return section;
}

// An action map knows its actions without the group prefix: "app.log-out" becomes "log-out". A
// name without a dot comes back whole.
std::string Unprefixed(std::string_view action) {
  auto dot = action.find('.');
  return std::string(dot == std::string_view::npos ? action : action.substr(dot + 1));
}

}  // namespace

std::vector<std::string> ResolvedAccelerators(const std::string& accel) {
  // `accel` goes in first, so the early returns below still give the caller one entry: for text
  // that does not parse, for no Shift and for no display.
  std::vector<std::string> out{accel};
  guint key = 0;
  GdkModifierType mods{};
  if (!gtk_accelerator_parse(accel.c_str(), &key, &mods) || !(mods & GDK_SHIFT_MASK)) return out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkKeymapKey* keys = nullptr;
  int n = 0;
  if (!gdk_display_map_keyval(display, key, &keys, &n)) return out;
  for (int i = 0; i < n; ++i) {
    if (keys[i].level != 0) continue;  // the key must give `key` without Shift
    guint shifted = 0;
    if (!gdk_display_translate_key(display, keys[i].keycode, GDK_SHIFT_MASK, keys[i].group, &shifted, nullptr,
                                   nullptr, nullptr) ||
        shifted == 0 || gdk_keyval_to_lower(shifted) == gdk_keyval_to_lower(key) ||
        (key == GDK_KEY_Tab && shifted == GDK_KEY_ISO_Left_Tab)) {
      continue;  // GTK matches these as the accelerator's own key
    }
    // `mods` still contains Shift, so "<Shift><Primary>2" adds "<Shift><Control>at" on a US
    // layout. Several physical keys can give the same name, hence the search before adding.
    gchar* name = gtk_accelerator_name(shifted, mods);
    if (name && std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    g_free(name);
  }
  g_free(keys);
  return out;
}

PrimaryMenu BuildPrimaryMenu(const std::vector<Menu>& menus) {
  PrimaryMenu out{Gio::Menu::create(), {}, {}};
  auto submenus = Gio::Menu::create();
  for (size_t i = 1; i < menus.size(); ++i) {
    const auto& m = menus[i];
    auto sub = Gio::Menu::create();
    for (const auto& section : m.sections) sub->append_section(MakeSection(section));
    if (m.dynamic) out.account = sub;
    // The Chat menu is recognised by its title, so a new title in MainMenu has to be matched here
    // or `chat` stays null.
    if (m.title == "Chat") out.chat = sub;
    submenus->append_submenu(m.title, sub);
  }
  out.menu->append_section(submenus);
  if (!menus.empty()) {
    for (const auto& section : menus.front().sections) out.menu->append_section(MakeSection(section));
  }
  return out;
}

void FillAccountMenu(Gio::Menu& menu, const std::vector<AccountMenuItem>& items, const Validation& logOut,
                     Gtk::Application* app) {
  // The menu object itself is kept, because the primary menu links to it; a new object would not
  // show up there.
  menu.remove_all();
  if (!items.empty()) {
    auto accounts = Gio::Menu::create();
    for (const auto& a : items) {
      std::string label = a.subtitle ? a.title + "\n" + *a.subtitle : a.title;
      auto item = Gio::MenuItem::create(label, "");
      item->set_action_and_target(kActionSwitchAccount, Glib::Variant<Glib::ustring>::create(a.accountKey));
      accounts->append_item(item);
      if (app && !a.accel.empty()) {
        // A new variant is floating and printing takes no ownership of it, so it is sunk and
        // released here. The key "b2" gives the detailed name "app.switch-account::b2".
        GVariant* target = g_variant_new_string(a.accountKey.c_str());
        gchar* detailed = g_action_print_detailed_name(kActionSwitchAccount, target);
        g_variant_unref(g_variant_ref_sink(target));
        app->set_accels_for_action(detailed, [&] {
          std::vector<Glib::ustring> accels;
          for (auto& text : ResolvedAccelerators(a.accel)) accels.emplace_back(text);
          return accels;
        }());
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

void SetItemTitle(Gio::Menu& menu, std::string_view action, const std::string& title) {
  GMenuModel* model = G_MENU_MODEL(menu.gobj());
  int n = g_menu_model_get_n_items(model);
  for (int i = 0; i < n; ++i) {
    gchar* itemAction = nullptr;
    gchar* label = nullptr;
    bool ours = g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &itemAction) &&
                action == itemAction;
    bool same = g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label) && title == label;
    g_free(itemAction);
    g_free(label);
    if (ours && !same) {
      // Items in a GMenu cannot be edited, so a relabelled copy that keeps its other attributes
      // and links takes the old one's place. Removing and inserting at the same index keeps `i`
      // and `n` valid.
      GMenuItem* item = g_menu_item_new_from_model(model, i);
      g_menu_item_set_label(item, title.c_str());
      g_menu_remove(menu.gobj(), i);
      g_menu_insert_item(menu.gobj(), i, item);
      g_object_unref(item);
    }
    for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
      GMenuModel* inner = g_menu_model_get_item_link(model, i, link);
      // The wrapper takes a reference of its own, so the one held by `inner` is still released
      // below.
      if (inner && G_IS_MENU(inner)) SetItemTitle(*Glib::wrap(G_MENU(inner), true).get(), action, title);
      if (inner) g_object_unref(inner);
    }
  }
}

void ApplyValidation(Gio::ActionMap& actions, const MenuState& state) {
  for (const char* name : {kActionTogglePreferNicknames, kActionMarkAllRead, kActionLogOut}) {
    auto action = std::dynamic_pointer_cast<Gio::SimpleAction>(actions.lookup_action(Unprefixed(name)));
    if (!action) continue;
    Validation v = ValidateAppAction(name, state);
    action->set_enabled(v.enabled);
    // An action created without a state cannot be given one later, so the check mark is skipped
    // for it.
    if (v.checked && action->get_state_variant().gobj() != nullptr) action->set_state(Glib::Variant<bool>::create(*v.checked));
  }
}

}  // namespace app::shell
