// MainWindowController: the application's window for reading chats: a
// collapsible sidebar with the chat list beside the chat pane, each under a
// header bar of its own. The sidebar's holds the sidebar toggle, the filter,
// New Chat and the primary menu; the pane's (PaneHeaderBar) has the chat
// header as its title, whose name and subtitle follow the chat shown, and the
// chat buttons and the chat's menu (and while the sidebar is hidden its
// toggle and the primary menu). It validates and carries out the main
// window's chat commands ("win.<command>" actions), keeps the shown person's
// presence subscribed, and re-applies title and subtitle on store changes and
// every 60 s. Closing the window only hides it.
//
// The keyboard: the window's shortcuts (window_rules.h); Tab leaves the chat
// list for the chat and Shift+Tab comes back from the chat's first control
// to the list, so that the list's rows are one stop; a chat chosen in the
// list while the list has the focus leaves the focus there.
//
// The sidebar keeps the width the person gave it: a window too narrow for it
// shows it narrower, and wider again it comes back to that width.
//
// The sidebar shows the conversation list given in the options (empty
// without one). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/mainwindow/chat_commands.h"
#include "app/mainwindow/chat_pane.h"
#include "app/mainwindow/toolbar.h"
#include "app/mainwindow/window_menus.h"
#include "app/model/chat.h"
#include "platform/mainloop/env.h"

typedef struct _GActionGroup GActionGroup;

namespace Gtk {
class Widget;
class Window;
}
namespace app::images {
class AvatarImages;
}
namespace app::store {
class ChatStore;
}  // namespace app::store
namespace platform::defaults {
class Defaults;
}

namespace app::mainwindow {

class ChatHeaderView;
class ChatWindows;

// The conversation list that takes the sidebar's place (built by its own package).
class Sidebar {
 public:
  virtual ~Sidebar() = default;
  virtual Gtk::Widget& widget() = 0;
  // Selects a chat from outside, switching the filter when it hides the chat, and shows its row.
  virtual void selectConversation(const std::string& threadID) = 0;
  virtual std::optional<std::string> selectedID() const = 0;
  virtual ConversationFilter filter() const = 0;
  virtual void setFilter(ConversationFilter filter) = 0;
  virtual std::vector<std::string> listedNames() const = 0;
  // Selects the chat in that row of the list (0 is the first chat); nothing past the end.
  virtual void selectRow(size_t index) = 0;
  // Selects the chat `delta` rows after the selected one in the list's order
  // (the first row when none is selected); nothing past either end.
  virtual void moveSelection(int delta) { (void)delta; }
  // Puts the keyboard focus into the list's search field (Edit ▸ Find…).
  virtual void focusSearch() {}
  // The list's rows without the search field: whether the focus is in them, and putting it there.
  virtual bool hasListFocus() const { return false; }
  virtual void focusList() {}
  // Set by the window: the list's selected chat, or its filter, changed.
  std::function<void(const std::optional<std::string>&)> onSelect;
  std::function<void(ConversationFilter)> onFilterChanged;
};

// The sidebar's width from the stored one: 300 when none or not above 0, kept within 240 to 420.
int sidebarWidth(std::optional<double> stored);

class MainWindowController {
 public:
  struct Options {
    store::ChatStore* store = nullptr;  // required
    ChatWindows* chatWindows = nullptr;  // chats open in their own window through it; none: they don't
    // Whether the last network path was usable; none before any was reported (or without a watcher).
    std::function<std::optional<bool>()> lastPathSatisfied;
    images::AvatarImages* images = nullptr;          // required: the header's pictures
    platform::defaults::Defaults* defaults = nullptr;  // keeps "SidebarWidth"; not kept when null
    std::shared_ptr<Sidebar> sidebar;                // the conversation list; an empty sidebar when null
    ChatPaneFactory makeChatPane;                    // the chat pane; an empty pane when null
    ChatCommands commands;
    WindowMenus menus;                               // none shown when absent
  };

  static constexpr std::chrono::seconds kRefreshInterval{60};
  static constexpr int kWidth = 1040, kHeight = 720, kMinWidth = 640, kMinHeight = 420;

  // Builds the window without showing it.
  // `env`: the window's time (the subtitle's minute tick).
  MainWindowController(platform::mainloop::Env& env, Options options);
  ~MainWindowController();
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  Gtk::Window& window();

  // Shows the chat (uncollapsing the sidebar first); a message ID is for the chat pane to reveal.
  void openConversation(const std::string& threadID, const std::optional<std::string>& messageID = std::nullopt);
  void bringToFront();
  // The members sheet of the shown group chat; nothing otherwise.
  void presentMembersSheet();

  // The chat shown, read afresh from the store.
  std::optional<model::Conversation> currentConversation() const;
  const std::optional<std::string>& shownThreadID() const;
  std::string title() const;
  std::string subtitle() const;
  // The names of the chats listed in the sidebar, in order.
  std::vector<std::string> listedNames() const;
  ChatHeaderView& chatHeader();
  // The chat pane, when the options make one.
  ChatPane* chatPane();
  // The conversation list, when the options give one.
  Sidebar* sidebar();
  std::set<ChatButtonKind> shownChatButtons() const;
  const std::optional<std::string>& presenceThreadID() const;

  bool isSidebarCollapsed() const;
  void setSidebarCollapsed(bool collapsed);
  bool filterItemVisible() const;
  int sidebarPosition() const;
  // As a drag of the divider: the width is kept (and stored).
  void setSidebarPosition(int width);
  // The chat pane's header bar.
  Gtk::Widget& paneHeaderBar();
  // Stores the window's size (and whether it is maximised) in the defaults;
  // also done when the window is closed and when the controller goes.
  void saveFrame();

  ConversationFilter filter() const;
  // The state a command's menu item would have now, and running it (through its action).
  ItemState validate(std::string_view command, int tag = 0) const;
  bool actionEnabled(std::string_view command) const;
  // The window's "win." actions, with their states (the filter's is the shown filter).
  GActionGroup* actionGroup() const;
  void activate(std::string_view command, std::optional<int> tag = std::nullopt);
  // The window's action names ("win." actions without the prefix).
  std::vector<std::string> actionNames() const;

  // Re-applies title, subtitle and buttons (the 60 s tick does this).
  void applyCurrentConversation();
  // Tab (or with `backward` Shift+Tab) as the window takes it before GTK's
  // own focus chain: true when it moved the focus, false to leave the key to GTK.
  bool handleTab(bool backward);

  // Called after the filter changed (for the list that comes next).
  std::function<void(ConversationFilter)> onFilterChanged;
  // Called after the window's commands were validated again (another chat
  // shown, the chat changed): the menu bar's titles may follow.
  std::function<void()> onMenuStateChanged;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::mainwindow
