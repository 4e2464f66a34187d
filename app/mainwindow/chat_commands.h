// What both kinds of chat window share: the chat-button group of the title
// bar, the hooks through which their commands reach the parts of the app
// that carry them out (pickers, sheets, calls, export, the chat pane), the
// one table of the chat commands both windows run, and the marketplace
// listing lookup. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <array>
#include <functional>
#include <optional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/mainwindow/toolbar.h"
#include "app/model/chat.h"
#include "platform/mainloop/task.h"

namespace app::store {
class ChatStore;
}

namespace app::mainwindow {

// Carried out elsewhere; a hook left empty makes its command do nothing.
struct ChatCommands {
  // Thread-bound commands get the shown chat's ID.
  std::function<void(const std::string& threadID)> showPinnedMessages, startAudioCall, startVideoCall, showMembers,
      exportChat, attachFiles, findInChat, editMessage, sendLike;
  std::function<void()> newMessage, newChat, focusSearch;
  // Opens a page in the person's browser; the desktop's default handler when empty.
  std::function<void(const std::string& url)> openURL;
  // The service's web site, before a chat's path when no listing link is known.
  std::string webSiteOrigin = "https://www.duduvuzi.com";
  // Why no call can be placed at all (demo mode); the call buttons are then
  // disabled with it as their tool tip. None: calls can be tried.
  std::optional<std::string> callsUnavailable;
};

class ChatPane;

// The hooks, with the chat pane's own command where Find in Chat, Edit
// Message, Attach Files or Like has none (the window's pane may be null).
ChatCommands withPaneCommands(ChatCommands commands, ChatPane* pane);

// What a chat command acts on: the chat a window shows (none in a main
// window that shows none) as the store has it now.
struct CommandContext {
  store::ChatStore& store;
  const ChatCommands& hooks;
  std::optional<std::string> threadID;
  std::optional<model::Conversation> conversation;
};

// A command of the windows that show a chat ("win.<name>" actions). Commands
// that act on the chat do nothing without it; those that hand it to a hook
// do nothing without the hook.
struct ChatCommand {
  std::string_view name;
  void (*run)(const CommandContext& context);
};
// Every chat command; each window offers the ones it lists.
std::span<const ChatCommand> chatCommands();
const ChatCommand* findChatCommand(std::string_view name);

// The listing of a marketplace chat, else the chat's page on the web site,
// else the site's messages page; opened with openURL.
platform::mainloop::Task<> openListing(store::ChatStore& store, const ChatCommands& commands, std::string threadID);

// Buttons for the listing, pinned messages, calls and members; each
// activates "win.<command>" of the window it sits in.
class ChatButtons : public Gtk::Box {
 public:
  ChatButtons();
  void show(const std::set<ChatButtonKind>& kinds);
  const std::set<ChatButtonKind>& shown() const { return shown_; }
  // Disables the call buttons with `reason` as their tool tip; none enables them again.
  void setCallsUnavailable(const std::optional<std::string>& reason);

 private:
  std::array<Gtk::Button, 5> buttons_;
  std::set<ChatButtonKind> shown_;
};

}  // namespace app::mainwindow
