// The chat commands of the windows that show a chat: the catalogue of
// single-button toolbar actions, the identifier lists of the main window's
// and the chat windows' header bars, the list filters of the filter menu, the
// chat-button group's kinds, and the validation of commands against the chat
// shown. Pure; the views build their buttons and menus from these tables.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/conversation_filter.h"

namespace app::mainwindow {

enum class ToolbarAction { openChat, findInChat, attachFiles, like, toggleUnread, editMessage, refresh, exportChat, activity };

struct ToolbarActionInfo {
  ToolbarAction action;
  std::string_view raw;           // identifier is "action." + raw
  std::string_view label;
  std::string_view paletteLabel;
  std::string_view symbol;        // the symbol's name in the design
  std::string_view icon;          // the freedesktop/Adwaita icon drawn for it
  std::string_view shortcut;      // shown in the tool tip
  std::string_view command;       // the command it sends
  bool needsConversation;
};

// In declaration order.
std::span<const ToolbarActionInfo> toolbarActions();
const ToolbarActionInfo& info(ToolbarAction a);
std::string identifier(ToolbarAction a);
// Exact, whole-identifier match; none for anything else ("action." alone, other case).
std::optional<ToolbarAction> toolbarActionFromIdentifier(std::string_view identifier);
// The action an item's button runs: the window's command ("win.sendLike"),
// or for Activity, which needs no window, the application's "app.toggle-activity".
std::string actionName(ToolbarAction a);
// Label, a space and the shortcut in parentheses: "Open Chat (Ctrl+O)".
std::string toolTip(ToolbarAction a);

// The look of the Mark as Read/Unread item for a chat with or without unread messages.
struct UnreadItemLook {
  std::string label, toolTip, symbol, icon;
  bool operator==(const UnreadItemLook&) const = default;
};
UnreadItemLook unreadItemLook(bool isUnread);

// Identifiers besides the actions.
inline constexpr std::string_view kToggleSidebar = "toggleSidebar";
inline constexpr std::string_view kSidebarSeparator = "sidebarTrackingSeparator";
inline constexpr std::string_view kSpace = "space";
inline constexpr std::string_view kFlexibleSpace = "flexibleSpace";
inline constexpr std::string_view kFilterItem = "filter";
inline constexpr std::string_view kNewMessageItem = "newMessage";
inline constexpr std::string_view kChatButtonsItem = "chatButtons";
inline constexpr std::string_view kChatHeaderItem = "chatHeader";

std::vector<std::string> mainToolbarDefaultIdentifiers();
std::vector<std::string> mainToolbarAllowedIdentifiers();
std::vector<std::string> chatWindowToolbarDefaultIdentifiers();
std::vector<std::string> chatWindowToolbarAllowedIdentifiers();

// The filter menu's entries (the filters themselves are model/conversation_filter.h).
using model::ConversationFilter;
struct FilterMenuEntry {
  std::string_view title;
  ConversationFilter filter;
  std::string_view symbol;
  std::string_view icon;
};
// In menu order.
std::span<const FilterMenuEntry> filterMenu();
std::optional<ConversationFilter> filterForTag(int tag);
// The filter item's image: the outline for All, the filled one otherwise.
std::string_view filterItemSymbol(ConversationFilter f);

// The chat-button group.
enum class ChatButtonKind { listing, pinned, audioCall, videoCall, members };
std::set<ChatButtonKind> chatButtonKinds(const model::Conversation* c, bool showsPinned);
std::set<ChatButtonKind> paletteChatButtonKinds();
// Whether the conversation has pinned messages.
bool hasPins(const model::Conversation* c);

// A menu item or toolbar item after validation.
struct ItemState {
  bool enabled = true;
  std::optional<std::string> title;  // a new title, when validation changes it
  std::optional<bool> checked;       // the check mark, for filter items
  bool operator==(const ItemState&) const = default;
};
// The main window's menu commands (`command` such as "toggleUnread"; `tag` for "selectFilter").
ItemState validateMainMenuItem(std::string_view command, int tag, const model::Conversation* current,
                               ConversationFilter filter);
// A chat window's menu commands: every one needs the chat.
ItemState validateChatWindowMenuItem(std::string_view command, const model::Conversation* conversation);
// Toolbar items of either window, by identifier.
ItemState validateToolbarItem(std::string_view identifier, const model::Conversation* current);

}  // namespace app::mainwindow
