/*
 * Gathers the menu items, accounts and main window keys that carry an accelerator into titled
 * groups, then turns those groups into GTK accelerators or a shortcuts window.
 * ApplicationShortcuts builds the table. InstallShortcuts regroups it by action, while
 * MakeShortcutsWindow keeps its rows and writes them as GtkBuilder XML. Nothing is kept between
 * calls, so the caller carries the table from one to the other.
 */
#include "app/main/shortcuts.h"

#include <gtkmm/application.h>

#include <algorithm>
#include <map>

#include "app/mainwindow/window_rules.h"
#include "app/shell/menu_bar.h"

namespace app::main {

namespace {

std::string WithoutEllipsis(std::string title) {
  // The ellipsis is three bytes in UTF-8, so the cut goes by the constant's size; three plain dots
  // are left alone.
  constexpr std::string_view kEllipsis = "\u2026";
  if (title.ends_with(kEllipsis)) title.resize(title.size() - kEllipsis.size());
  return title;
}

// Adds a key to the group's row of that title, or a new row.
void Add(ShortcutGroup& group, const std::string& title, ShortcutKey key) {
  auto row = std::find_if(group.shortcuts.begin(), group.shortcuts.end(),
                          [&](const Shortcut& s) { return s.title == title; });
  if (row == group.shortcuts.end()) {
    group.shortcuts.push_back({title, {std::move(key)}});
  } else {
    row->keys.push_back(std::move(key));
  }
}

// The reference points into the vector, and a later call may add a group and move them all, so it
// has to be used before asking for another.
ShortcutGroup& GroupNamed(std::vector<ShortcutGroup>& groups, const std::string& title) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const ShortcutGroup& g) { return g.title == title; });
  if (it != groups.end()) return *it;
  groups.push_back({title, {}});
  return groups.back();
}

std::string Escaped(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

}  // namespace

std::vector<ShortcutGroup> ApplicationShortcuts(const std::vector<shell::Menu>& menus,
                                                const std::vector<shell::AccountMenuItem>& accounts) {
  std::vector<ShortcutGroup> groups;
  for (size_t i = 0; i < menus.size(); ++i) {
    const auto& m = menus[i];
    // Asking for the group before looking at the items fixes its place in menu order; groups still
    // empty at the end are dropped.
    ShortcutGroup& group = GroupNamed(groups, i == 0 ? "General" : m.title);
    for (const auto& section : m.sections) {
      for (const auto& item : section) {
        if (!item.accel.empty()) Add(group, WithoutEllipsis(item.title), {item.action, item.accel});
      }
    }
    if (!m.dynamic) continue;
    for (const auto& a : accounts) {
      if (a.accel.empty()) continue;
      GVariant* target = g_variant_new_string(a.accountKey.c_str());
      gchar* detailed = g_action_print_detailed_name(shell::kActionSwitchAccount, target);
      // The new variant is floating; sinking the reference and then dropping it frees the variant.
      g_variant_unref(g_variant_ref_sink(target));
      Add(group, a.title, {detailed, a.accel});
      g_free(detailed);
    }
  }
  for (const auto& s : mainwindow::mainWindowShortcuts()) Add(GroupNamed(groups, s.group), s.title, {s.action, s.accel});
  std::erase_if(groups, [](const ShortcutGroup& g) { return g.shortcuts.empty(); });
  return groups;
}

void InstallShortcuts(Gtk::Application& app, const std::vector<ShortcutGroup>& groups) {
  std::map<std::string, std::vector<Glib::ustring>> accels;
  for (const auto& g : groups) {
    for (const auto& s : g.shortcuts) {
      for (const auto& k : s.keys) {
        // set_accels_for_action replaces an action's whole list, so the keys from all rows and
        // groups are collected first and each action is set once.
        auto& list = accels[k.action];
        for (const auto& form : shell::ResolvedAccelerators(k.accel)) {
          if (std::find(list.begin(), list.end(), Glib::ustring(form)) == list.end()) list.emplace_back(form);
        }
      }
    }
  }
  for (const auto& [action, list] : accels) app.set_accels_for_action(action, list);
}

std::string ShownAccelerators(const Shortcut& shortcut) {
  const auto& keys = shortcut.keys;
  auto digit = [](const std::string& accel) { return !accel.empty() && std::isdigit(static_cast<unsigned char>(accel.back())); };
  // A range needs at least three keys: F1, F2 and F3 give F1...3, while F1 and F2 alone give F1
  // F2.
  bool range = keys.size() > 2;
  for (size_t i = 0; range && i < keys.size(); ++i) {
    const auto& a = keys[i].accel;
    // The digit test comes first because it also rules out an empty accel, on which size() - 1
    // would wrap around.
    range = digit(a) && a.substr(0, a.size() - 1) == keys[0].accel.substr(0, keys[0].accel.size() - 1) &&
            a.back() == keys[0].accel.back() + static_cast<char>(i);
  }
  if (range) return keys.front().accel + "..." + keys.back().accel.back();
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : " ") + k.accel;
  return out;
}

GtkWindow* MakeShortcutsWindow(const std::vector<ShortcutGroup>& groups) {
  std::string xml =
      "<interface><object class=\"GtkShortcutsWindow\" id=\"window\"><property name=\"modal\">1</property>"
      "<child><object class=\"GtkShortcutsSection\"><property name=\"section-name\">shortcuts</property>"
      "<property name=\"max-height\">18</property>";
  for (const auto& g : groups) {
    // Escaping is needed because a bare angle bracket or ampersand would break the XML, and
    // GtkBuilder ends the program on a string it can't parse.
    xml += "<child><object class=\"GtkShortcutsGroup\"><property name=\"title\">" + Escaped(g.title) + "</property>";
    for (const auto& s : g.shortcuts) {
      xml += "<child><object class=\"GtkShortcutsShortcut\"><property name=\"title\">" + Escaped(s.title) +
             "</property><property name=\"accelerator\">" + Escaped(ShownAccelerators(s)) + "</property></object></child>";
    }
    xml += "</object></child>";
  }
  xml += "</object></child></object></interface>";
  GtkBuilder* builder = gtk_builder_new_from_string(xml.c_str(), static_cast<gssize>(xml.size()));
  auto* window = GTK_WINDOW(gtk_builder_get_object(builder, "window"));
  g_object_unref(builder);  // the window lives on as a toplevel until it is closed
  return window;
}

}  // namespace app::main
