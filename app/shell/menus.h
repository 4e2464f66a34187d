// The application's menus as data: the primary menu (the menu button at the
// end of a window's header bar, standing in for a menu bar) with its
// commands and keyboard accelerators, the account menu
// refilled each time it opens, the rules that enable, check and retitle the
// application's own commands, and the launcher quick-list. The GTK side
// (menu_bar.h) turns these into a Gio::Menu, application accelerators and
// action states; everything here is testable without a display.
//
// Commands are GActions: "app.*" ones the application answers, "win.*" ones
// the main window or a chat window answers for its own chat, "window.*" the
// window's built-in ones. Key equivalents follow the macOS menu with Command
// as the Primary (Ctrl) key and Option as Alt; there is no separate Control
// key on this side, so Control+Command items take Ctrl+Alt (no Option+Command
// item uses the same letter).
//
// Not carried over, as GTK has no counterpart: the Services menu, Hide, Hide
// Others, Show All and Customize Toolbar. The Edit menu keeps its two Find
// commands; Undo, Redo, Cut, Copy, Paste, Select All and Emoji & Symbols are
// the text widgets' own key bindings (Ctrl+Z, Shift+Ctrl+Z, Ctrl+X/C/V/A,
// Ctrl+.), which application accelerators would shadow. Added as the desktop
// has them: "Keyboard Shortcuts" (Ctrl+?) beside "About", and "Main Window"
// in the Window menu, which brings the main window back (the desktop has no
// window list in a menu).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::shell {

// macOS modifier flags of a key equivalent.
enum Modifier : unsigned {
  kCommand = 1u << 0,
  kShift = 1u << 1,
  kOption = 1u << 2,
  kControl = 1u << 3,
};

// The GTK accelerator text of a key equivalent ("" for none): "n" with
// Command -> "<Primary>n", "0" with Option+Command -> "<Primary><Alt>0",
// " " -> "space", "?" -> "question".
std::string Accelerator(std::string_view key, unsigned modifiers);

// One command of the menu bar.
struct MenuBarItem {
  std::string title;
  std::string action;  // detailed action name
  std::string accel;   // GTK accelerator, "" for none
  // Left out of the menu while the application does not offer the action.
  bool hiddenWithoutAction = false;
  bool operator==(const MenuBarItem&) const = default;
};

// A submenu of the primary menu: sections are separated by separators.
struct Menu {
  std::string title;
  std::vector<std::vector<MenuBarItem>> sections;
  bool dynamic = false;  // the account menu: filled each time it opens
};

// The menus in order: the application menu (titled `appName`), File, Edit,
// View, Chat, Account (empty, see AccountMenuItems) and Window.
std::vector<Menu> MainMenu(std::string_view appName);

// Action names the application answers.
inline constexpr char kActionAbout[] = "app.about";
inline constexpr char kActionCheckForUpdates[] = "app.check-for-updates";  // only with a software center
inline constexpr char kActionShowShortcuts[] = "app.show-shortcuts";
inline constexpr char kActionShowMainWindow[] = "app.show-main-window";
inline constexpr char kActionQuit[] = "app.quit";
inline constexpr char kActionShowWebSync[] = "app.show-web-sync";
inline constexpr char kActionAddAccount[] = "app.add-account";
inline constexpr char kActionSwitchAccount[] = "app.switch-account";  // string target: the account key
inline constexpr char kActionTogglePreferNicknames[] = "app.toggle-prefer-nicknames";
inline constexpr char kActionMarkAllRead[] = "app.mark-all-read";
inline constexpr char kActionToggleActivity[] = "app.toggle-activity";
inline constexpr char kActionLogOut[] = "app.log-out";
inline constexpr char kActionDockNewChat[] = "app.dock-new-chat";
inline constexpr char kActionDockNewMessage[] = "app.dock-new-message";

// What the application knows when it validates its commands.
struct MenuState {
  bool prefersNicknames = false;
  bool hasUnreadConversations = false;     // store.unreadConversations() is not empty
  std::optional<std::string> accountName;  // the store's account, when known
};

struct Validation {
  bool enabled = true;
  std::optional<bool> checked;       // for a toggle
  std::optional<std::string> title;  // a new title
  bool operator==(const Validation&) const = default;
};

// The rule for one of the application's commands (an "app." action name,
// without target); every command not named by a rule is enabled.
Validation ValidateAppAction(std::string_view action, const MenuState& state);

// One signed-in account as the account menu lists it.
struct AccountEntry {
  std::string key;
  std::optional<std::string> name;
};

struct AccountMenuItem {
  std::string title;
  std::string accountKey;  // target of app.switch-account
  std::string accel;       // Shift+Ctrl+1 .. 9, "" from the tenth on
  bool checked = false;    // the active account
  std::optional<std::string> subtitle;
  bool operator==(const AccountMenuItem&) const = default;
};

// The account items in list order; the menu then shows a separator (when
// there are items) and the log-out command, titled by ValidateAppAction.
std::vector<AccountMenuItem> AccountMenuItems(const std::vector<AccountEntry>& signedIn, std::string_view activeKey,
                                              const std::optional<std::string>& mainKey);

// The launcher's quick-list (the desktop file's actions), standing in for the
// Dock menu's two fixed items. The Dock menu's chat items have no counterpart:
// desktop launchers offer no menu that the application fills at open time.
struct QuickListAction {
  std::string id;  // the desktop file's action id
  std::string title;
  std::string action;  // the application action it activates
};
std::vector<QuickListAction> QuickList();

}  // namespace app::shell
