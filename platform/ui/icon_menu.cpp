/*
 * Describes icon items as plain attributes of a menu model and later puts a real button into the
 * popover for each. The two halves meet in the "custom" attribute: MakeIconMenuItem stores a
 * unique id there, and AddIconItems walks the popover's model, knows its items by the id's prefix
 * and adds a child under that id. Items have to be in the model before that walk to get a button.
 */
#include "platform/ui/icon_menu.h"

#include <giomm/menuitem.h>
#include <giomm/menumodel.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popovermenu.h>

#include "platform/ui/style.h"

namespace platform::ui {
namespace {

constexpr char kCustomPrefix[] = "orvane-icon-item-";
constexpr char kIconAttribute[] = "orvane-icon";

// As tall and as wide inside as the toolkit's own menu items.
constexpr const char* kIconItemStyle =
    "popover.menu button.orvane-icon-item { min-height: 30px; padding: 0 12px; border-radius: 6px;"
    " font-weight: normal; }";

// Gives an empty string both when the item lacks the attribute and when its value is not a string,
// so callers need no check of their own.
std::string StringAttribute(const Glib::RefPtr<Gio::MenuModel>& model, int i, const char* name) {
  GVariant* v = g_menu_model_get_item_attribute_value(model->gobj(), i, name, G_VARIANT_TYPE_STRING);
  if (!v) return {};
  std::string out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

Gtk::Widget* MakeButton(Gtk::PopoverMenu& popover, const Glib::RefPtr<Gio::MenuModel>& model, int i) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_has_frame(false);
  button->add_css_class("orvane-icon-item");
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(StringAttribute(model, i, kIconAttribute));
  auto* title = Gtk::make_managed<Gtk::Label>(StringAttribute(model, i, G_MENU_ATTRIBUTE_LABEL));
  title->set_xalign(0);
  title->set_hexpand(true);
  box->append(*icon);
  box->append(*title);
  button->set_child(*box);
  button->set_hexpand(true);
  const std::string action = StringAttribute(model, i, G_MENU_ATTRIBUTE_ACTION);
  // The null type accepts a target of whatever type the action takes. The returned reference is
  // ours and is dropped once the button holds its own.
  GVariant* target = g_menu_model_get_item_attribute_value(model->gobj(), i, G_MENU_ATTRIBUTE_TARGET, nullptr);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(button->gobj()), action.c_str());
  if (target) {
    gtk_actionable_set_action_target_value(GTK_ACTIONABLE(button->gobj()), target);
    g_variant_unref(target);
  }
  button->signal_clicked().connect([&popover] { popover.popdown(); });
  return button;
}

void AddIn(Gtk::PopoverMenu& popover, const Glib::RefPtr<Gio::MenuModel>& model) {
  for (int i = 0; i < model->get_n_items(); ++i) {
    const std::string custom = StringAttribute(model, i, "custom");
    // The popover places the child where its model has an item with this same id, so the id must
    // be passed on unchanged. Items with other custom ids are left to their owners.
    if (custom.starts_with(kCustomPrefix)) popover.add_child(*MakeButton(popover, model, i), custom);
    for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
      // The link comes as a new reference, which the wrapper takes over. The recursion reaches
      // icon items at any depth of sections and submenus.
      if (GMenuModel* inner = g_menu_model_get_item_link(model->gobj(), i, link)) AddIn(popover, Glib::wrap(inner));
    }
  }
}

}  // namespace

Glib::RefPtr<Gio::MenuItem> MakeIconMenuItem(const std::string& title, const std::string& action,
                                             const Glib::VariantBase& target, const std::string& iconName) {
  // One counter for all menus, without a lock: the first item gets the suffix 0, the next 1, so
  // ids stay distinct when menus are joined.
  static unsigned next = 0;
  auto item = Gio::MenuItem::create(title, "");
  item->set_action_and_target(action, target);
  item->set_attribute_value(kIconAttribute, Glib::Variant<Glib::ustring>::create(iconName));
  item->set_attribute_value("custom", Glib::Variant<Glib::ustring>::create(kCustomPrefix + std::to_string(next++)));
  return item;
}

void AddIconItems(Gtk::PopoverMenu& popover) {
  AddStyleSheetOnce(kIconItemStyle);
  if (auto model = popover.get_menu_model()) AddIn(popover, model);
}

}  // namespace platform::ui
