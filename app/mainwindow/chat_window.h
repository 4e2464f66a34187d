// Chat windows: any chat can be shown in a window of its own, one window per
// chat. ChatWindows is the registry that opens them and closes them all (on
// log-out); a ChatWindowController owns one window: its header bar is the
// main window's chat pane's (PaneHeaderBar): the chat header (avatar, name,
// subtitle; in a group the subtitle opens the members), the chat buttons,
// the chat's menu and the primary menu; its commands act on its own chat,
// and New Chat and Open Chat open the main window's sheets. A window closes
// itself when the store no longer knows its chat. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/mainwindow/chat_commands.h"
#include "app/mainwindow/toolbar.h"
#include "app/mainwindow/window_menus.h"
#include "app/model/chat.h"
#include "platform/mainloop/env.h"

namespace Gtk {
class Application;
class Window;
}
namespace app::images {
class AvatarImages;
}
namespace app::store {
class ChatStore;
}

namespace platform::defaults {
class Defaults;
}

namespace app::mainwindow {

class ChatHeaderView;
class ChatPane;
class ChatWindowController;

class ChatWindows {
 public:
  struct Options {
    store::ChatStore* store = nullptr;  // required
    std::function<std::optional<bool>()> lastPathSatisfied;
    images::AvatarImages* images = nullptr;        // required: the headers' pictures
    platform::defaults::Defaults* defaults = nullptr;  // keeps each window's size; not kept when null
    ChatCommands commands;
    // The windows join it when given, so that its menu bar and accelerators reach them.
    Gtk::Application* application = nullptr;
    // Each window's chat pane; an empty pane when null.
    std::function<std::unique_ptr<ChatPane>()> makeChatPane;
    WindowMenus menus;  // none shown when absent
  };

  // `env`: the windows' time (the subtitles' minute tick) and the freeing of closed windows.
  ChatWindows(platform::mainloop::Env& env, Options options);
  ~ChatWindows();
  ChatWindows(const ChatWindows&) = delete;
  ChatWindows& operator=(const ChatWindows&) = delete;

  // Shows the chat's window, making it when there is none, and brings it to the front.
  ChatWindowController& open(const std::string& threadID);
  // Closes every window.
  void closeAll();
  ChatWindowController* find(const std::string& threadID) const;
  std::vector<std::string> threadIDs() const;
  size_t count() const { return windows_.size(); }

 private:
  friend class ChatWindowController;
  // A window closed: its controller leaves the registry at once and is freed after the current turn.
  void closed(const std::string& threadID);

  platform::mainloop::Env& env_;
  Options options_;
  std::map<std::string, std::unique_ptr<ChatWindowController>> windows_;
  std::vector<std::unique_ptr<ChatWindowController>> closing_;
  platform::mainloop::Env::Id freeSource_ = 0;
};

class ChatWindowController {
 public:
  static constexpr int kWidth = 560, kHeight = 720, kMinWidth = 380, kMinHeight = 420;

  ChatWindowController(ChatWindows& owner, const ChatWindows::Options& options, std::string threadID);
  ~ChatWindowController();
  ChatWindowController(const ChatWindowController&) = delete;
  ChatWindowController& operator=(const ChatWindowController&) = delete;

  const std::string& threadID() const { return threadID_; }
  Gtk::Window& window();
  ChatHeaderView& header();
  // The chat pane, when the options make one.
  ChatPane* chatPane();
  std::set<ChatButtonKind> shownChatButtons() const;

  // Title, header, chat buttons and avatar from the store.
  void updateHeader();
  void close();

  std::optional<model::Conversation> conversation() const;
  ItemState validate(std::string_view command) const;
  bool actionEnabled(std::string_view command) const;
  void activate(std::string_view command);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string threadID_;
};

}  // namespace app::mainwindow
