/*
 * Builds the menus, the account items and the command rules as plain values, without calling GTK.
 * MainMenu and AccountMenuItems get their key texts from Accelerator, which maps the macOS-style
 * modifiers to GTK's notation. ValidateAppAction derives a command's state from the MenuState
 * passed in, so nothing is remembered between calls.
 */
#include "app/shell/menus.h"

namespace app::shell {

std::string Accelerator(std::string_view key, unsigned modifiers) {
  // Item passes kCommand by default, so a command without a key must end here or it would get a
  // bare "<Primary>".
  if (key.empty()) return "";
  std::string out;
  // The tags come in a fixed order, whatever the order of the flags, and kControl sets both
  // Primary and Alt: "s" with kControl | kCommand gives "<Primary><Alt>s".
  if (modifiers & kShift) out += "<Shift>";
  if (modifiers & (kCommand | kControl)) out += "<Primary>";
  if (modifiers & (kOption | kControl)) out += "<Alt>";
  // GTK's accelerator syntax takes key names, so these two characters are spelled out.
  if (key == " ") {
    out += "space";
  } else if (key == "?") {
    out += "question";
  } else {
    out += key;
  }
  return out;
}

namespace {

MenuBarItem Item(std::string title, std::string action, std::string_view key = "", unsigned mods = kCommand) {
  return MenuBarItem{std::move(title), std::move(action), Accelerator(key, mods)};
}

}  // namespace

// Order and titles matter to BuildPrimaryMenu: it puts the first menu's sections at the end as the
// application's own commands and looks for the title "Chat".
std::vector<Menu> MainMenu(std::string_view appName) {
  std::string name(appName);
  std::vector<Menu> menus;
  MenuBarItem updates = Item("Check for Updates…", kActionCheckForUpdates);
  updates.hiddenWithoutAction = true;
  menus.push_back({name,
                   {{Item("About " + name, kActionAbout), updates,
                     Item("Keyboard Shortcuts", kActionShowShortcuts, "?")},
                    {Item("Quit " + name, kActionQuit, "q")}}});
  menus.push_back({"File",
                   {{Item("New Chat…", "win.newChat", "n"), Item("Open Chat…", "win.newMessage", "o"),
                     Item("Restore Encrypted Chats…", kActionShowWebSync)},
                    {Item("Add Account…", kActionAddAccount)},
                    {Item("Close Window", "window.close", "w")}}});
  menus.push_back({"Edit",
                   {{Item("Find…", "win.focusSearch", "f"),
                     Item("Find in Chat…", "win.findInChat", "f", kOption | kCommand)}}});
  menus.push_back({"View",
                   {{Item("Toggle Sidebar", "win.toggleSidebar", "s", kControl | kCommand)},
                    {Item("Prefer Nicknames", kActionTogglePreferNicknames)}}});
  menus.push_back({"Chat",
                   {{Item("Mark as Unread", "win.toggleUnread", "u", kShift | kCommand),
                     Item("Mark All as Read", kActionMarkAllRead), Item("Like", "win.sendLike", "l"),
                     Item("Edit Message", "win.editMessage", "e"),
                     Item("Attach Files…", "win.attachFiles", "a", kShift | kCommand)},
                    {Item("Audio Call", "win.startAudioCall"), Item("Video Call", "win.startVideoCall")},
                    {Item("Refresh", "win.refreshChat", "r"),
                     Item("Export Chat…", "win.exportChat", "e", kShift | kCommand)}}});
  // Has no sections of its own; the dynamic flag makes BuildPrimaryMenu hand out the submenu for
  // FillAccountMenu.
  menus.push_back({"Account", {}, true});
  menus.push_back({"Window",
                   {{Item("Minimize", "window.minimize", "m"), Item("Maximize", "window.toggle-maximized")},
                    {Item("Activity", kActionToggleActivity, "0", kOption | kCommand)},
                    {Item("Main Window", kActionShowMainWindow)}}});
  return menus;
}

Validation ValidateAppAction(std::string_view action, const MenuState& state) {
  // Starts out enabled, with no check mark and no title, which is also the answer for a command
  // that no branch names.
  Validation v;
  if (action == kActionTogglePreferNicknames) {
    v.checked = state.prefersNicknames;
  } else if (action == kActionMarkAllRead) {
    v.enabled = state.hasUnreadConversations;
  } else if (action == kActionLogOut) {
    v.enabled = state.accountName.has_value();
    // The title is set without an account too, so the name of an account that has left does not
    // stay in the menu.
    v.title = state.accountName ? "Log Out " + *state.accountName + "…" : std::string("Log Out…");
  }
  return v;
}

std::vector<AccountMenuItem> AccountMenuItems(const std::vector<AccountEntry>& signedIn, std::string_view activeKey,
                                              const std::optional<std::string>& mainKey) {
  std::vector<AccountMenuItem> items;
  for (size_t i = 0; i < signedIn.size(); ++i) {
    const auto& a = signedIn[i];
    AccountMenuItem item;
    item.title = a.name.value_or("Account");
    item.accountKey = a.key;
    // Index 0 gets the key "1" and index 8 the key "9"; "10" would not be a single key.
    if (i < 9) item.accel = Accelerator(std::to_string(i + 1), kShift | kCommand);
    item.checked = a.key == activeKey;
    // With a single account there is nothing to tell apart, so the subtitle needs at least two.
    if (signedIn.size() >= 2 && mainKey && a.key == *mainKey) {
      item.subtitle = "Main account, in the desktop's search and automation";
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<QuickListAction> QuickList() {
  // Each id is its action's name without "app.", a pairing the tests check.
  return {{"dock-new-chat", "New Chat…", kActionDockNewChat}, {"dock-new-message", "Open Chat…", kActionDockNewMessage}};
}

}  // namespace app::shell
