// The chat pane as the main window and the chat windows host it: built by
// its own package (the chat view) and handed to them by a factory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Gtk {
class Widget;
}

namespace app::mainwindow {

// The chat pane that takes the empty pane's place (built by its own package).
class ChatPane {
 public:
  virtual ~ChatPane() = default;
  virtual Gtk::Widget& widget() = 0;
  // The widget that takes the window's first focus.
  virtual Gtk::Widget& initialFocus() = 0;
  // Shows the chat, or nothing.
  virtual void showThread(const std::optional<std::string>& threadID) = 0;
  // The window became active.
  virtual void markReadIfVisible() = 0;
  // The window closes: the pane lets go of the window's key handling.
  virtual void removeKeyMonitors() = 0;
  // Scrolls to the message (loading older pages as needed) and selects it.
  virtual void reveal(const std::string& messageID, bool deep) = 0;
  // A scroll key's command: "top", "bottom", "pageUp" or "pageDown".
  virtual void scrollChat(std::string_view command) = 0;
  // The windows' Find in Chat, Edit Message, Attach Files and Like commands.
  virtual void findInChat() {}
  virtual void editMessage() {}
  virtual void attachFiles() {}
  virtual void sendLike() {}
  // Set by the main window: shows a chat in its list (sidebar uncollapsed).
  // Empty in a chat window.
  std::function<void(const std::string& threadID)> showInChatList;
};
using ChatPaneFactory = std::function<std::unique_ptr<ChatPane>()>;

}  // namespace app::mainwindow
