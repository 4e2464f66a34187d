/*
 * Keeps the constant tables of toolbar actions and filter entries, and derives from them the
 * names, tool tips, identifier lists and enabled states that the views ask for. The functions hold
 * no state; a conversation comes in as a pointer that is only read, null meaning that no chat is
 * shown. For a toolbar item, the identifier is first turned back into an action, whose table row
 * then says whether it needs a chat. The main menu is validated by command name instead, and a
 * chat window's menu by the presence of its conversation alone.
 */
#include "app/mainwindow/toolbar.h"

#include <array>

namespace app::mainwindow {
namespace {

using A = ToolbarAction;
// The rows must keep the order of the ToolbarAction enumerators, because info() uses the
// enumerator's value as the index: like is 3 and takes the fourth row. A row out of place would
// give an action another one's label and command. The raw name and the command may differ:
// "export" makes the identifier, "exportChat" the window action.
constexpr std::array<ToolbarActionInfo, 9> kActions{{
    {A::openChat, "openChat", "Open Chat", "Open Chat", "text.bubble", "document-open-symbolic", "Ctrl+O", "newMessage",
     false},
    {A::findInChat, "findInChat", "Find in Chat", "Find in Chat", "text.magnifyingglass", "edit-find-symbolic",
     "Ctrl+Alt+F", "findInChat", true},
    {A::attachFiles, "attachFiles", "Attach Files", "Attach Files", "paperclip", "mail-attachment-symbolic",
     "Shift+Ctrl+A", "attachFiles", true},
    {A::like, "like", "Like", "Like", "hand.thumbsup", "emblem-ok-symbolic", "Ctrl+L", "sendLike", true},
    {A::toggleUnread, "toggleUnread", "Mark as Unread", "Mark as Read/Unread", "envelope.badge", "mail-unread-symbolic",
     "Shift+Ctrl+U", "toggleUnread", true},
    {A::editMessage, "editMessage", "Edit Message", "Edit Message", "pencil", "document-edit-symbolic", "Ctrl+E",
     "editMessage", true},
    {A::refresh, "refresh", "Refresh", "Refresh", "arrow.clockwise", "view-refresh-symbolic", "Ctrl+R", "refreshChat",
     true},
    {A::exportChat, "export", "Export Chat", "Export Chat", "square.and.arrow.up", "document-send-symbolic",
     "Shift+Ctrl+E", "exportChat", true},
    {A::activity, "activity", "Activity", "Activity", "list.bullet.rectangle", "view-list-symbolic", "Ctrl+Alt+0",
     "toggleActivity", false},
}};

// This is the order of the menu, not of the enum: Unread stands second but has the value 5. A
// position in this table is therefore no substitute for a filter's tag.
constexpr std::array<FilterMenuEntry, 6> kFilters{{
    {"All", ConversationFilter::all, "tray.full", "mail-send-receive-symbolic"},
    {"Unread", ConversationFilter::unread, "envelope.badge", "mail-unread-symbolic"},
    {"Messages", ConversationFilter::messages, "person", "avatar-default-symbolic"},
    {"Groups", ConversationFilter::groups, "person.2", "system-users-symbolic"},
    {"Marketplace", ConversationFilter::marketplace, "storefront", "emblem-shared-symbolic"},
    {"Requests", ConversationFilter::requests, "person.crop.circle.badge.questionmark", "dialog-question-symbolic"},
}};

// Gives the conversation back only if it has at least one unread message, so callers can use the
// result as a test that also covers null.
const model::Conversation* unreadSource(const model::Conversation* c) { return c && c->unreadCount >= 1 ? c : nullptr; }

}  // namespace

std::span<const ToolbarActionInfo> toolbarActions() { return kActions; }

// The index is not checked, so the argument must be a declared enumerator. The reference points
// into the static table and stays valid.
const ToolbarActionInfo& info(ToolbarAction a) { return kActions[static_cast<size_t>(a)]; }

std::string identifier(ToolbarAction a) { return "action." + std::string(info(a).raw); }

std::optional<ToolbarAction> toolbarActionFromIdentifier(std::string_view id) {
  // Compares against what identifier() builds rather than cutting off the prefix, so the two
  // directions cannot drift apart and a new row is recognised without further code.
  for (const auto& a : kActions) {
    if (id == identifier(a.action)) return a.action;
  }
  return std::nullopt;
}

std::string actionName(ToolbarAction a) {
  // Activity's own command in the table, "toggleActivity", plays no part here; the application's
  // action is spelled differently.
  if (a == ToolbarAction::activity) return "app.toggle-activity";
  return "win." + std::string(info(a).command);
}

std::string toolTip(ToolbarAction a) {
  return std::string(info(a).label) + " (" + std::string(info(a).shortcut) + ")";
}

// The argument is the chat's present state, while the text names what a click will do: an unread
// chat gets "Mark as Read". The shortcut is written out here as well as in the toggleUnread row,
// so a change must be made in both.
UnreadItemLook unreadItemLook(bool isUnread) {
  std::string word = isUnread ? "Read" : "Unread";
  return {"Mark as " + word, "Mark as " + word + " (Shift+Ctrl+U)", isUnread ? "envelope.open" : "envelope.badge",
          isUnread ? "mail-read-symbolic" : "mail-unread-symbolic"};
}

std::vector<std::string> mainToolbarDefaultIdentifiers() {
  return {std::string(kToggleSidebar), std::string(kFlexibleSpace),     std::string(kFilterItem),
          std::string(kNewMessageItem), std::string(kSidebarSeparator), std::string(kFlexibleSpace),
          std::string(kChatButtonsItem)};
}

std::vector<std::string> mainToolbarAllowedIdentifiers() {
  // Five fixed items come first, then the nine actions from index 5 to 13, then the two spaces: 16
  // in all.
  std::vector<std::string> ids{std::string(kToggleSidebar), std::string(kSidebarSeparator), std::string(kFilterItem),
                               std::string(kNewMessageItem), std::string(kChatButtonsItem)};
  for (const auto& a : kActions) ids.push_back(identifier(a.action));
  ids.emplace_back(kSpace);
  ids.emplace_back(kFlexibleSpace);
  return ids;
}

std::vector<std::string> chatWindowToolbarDefaultIdentifiers() {
  return {std::string(kChatHeaderItem), std::string(kFlexibleSpace), std::string(kChatButtonsItem)};
}

std::vector<std::string> chatWindowToolbarAllowedIdentifiers() {
  std::vector<std::string> ids{std::string(kChatHeaderItem), std::string(kChatButtonsItem)};
  for (const auto& a : kActions) {
    // The main window's list offers Open Chat, a chat window's does not, which leaves 2 + 8 + 2 =
    // 12 identifiers.
    if (a.action != ToolbarAction::openChat) ids.push_back(identifier(a.action));
  }
  ids.emplace_back(kSpace);
  ids.emplace_back(kFlexibleSpace);
  return ids;
}

std::span<const FilterMenuEntry> filterMenu() { return kFilters; }

std::optional<ConversationFilter> filterForTag(int tag) {
  // A tag is the filter's enum value, so 5 gives unread. The range is checked before the cast; a
  // filter added to the enum needs this upper bound raised.
  if (tag < 0 || tag > 5) return std::nullopt;
  return static_cast<ConversationFilter>(tag);
}

std::string_view filterItemSymbol(ConversationFilter f) {
  return f == ConversationFilter::all ? "line.3.horizontal.decrease.circle" : "line.3.horizontal.decrease.circle.fill";
}

std::set<ChatButtonKind> chatButtonKinds(const model::Conversation* c, bool showsPinned) {
  if (!c) return {};
  // The set sorts by enum value, whatever the order of insertion: a group with pins yields pinned,
  // audioCall, videoCall, members.
  std::set<ChatButtonKind> kinds{ChatButtonKind::audioCall, ChatButtonKind::videoCall};
  if (c->isMarketplace) kinds.insert(ChatButtonKind::listing);
  if (showsPinned) kinds.insert(ChatButtonKind::pinned);
  if (c->isGroup) kinds.insert(ChatButtonKind::members);
  return kinds;
}

std::set<ChatButtonKind> paletteChatButtonKinds() {
  return {ChatButtonKind::audioCall, ChatButtonKind::videoCall, ChatButtonKind::members};
}

// False in three cases: no conversation, a pin list that is not set, and a list that is set but
// empty.
bool hasPins(const model::Conversation* c) { return c && c->pinnedMessageIDs && !c->pinnedMessageIDs->empty(); }

ItemState validateMainMenuItem(std::string_view command, int tag, const model::Conversation* current,
                               ConversationFilter filter) {
  if (command.empty()) return {};
  // Filter items stay enabled without a chat. Each compares its own tag with the current filter,
  // so with Groups (3) current only tag 3 is checked.
  if (command == "selectFilter") return {true, std::nullopt, tag == static_cast<int>(filter)};
  if (command == "toggleUnread") {
    // Without a chat the item is disabled and its title falls back to "Mark as Unread".
    return {current != nullptr, unreadSource(current) ? "Mark as Read" : "Mark as Unread", std::nullopt};
  }
  // Only the commands named here are disabled for want of a chat; a name found in none of these
  // tests stays enabled.
  static constexpr std::array<std::string_view, 7> kNeedChat{"sendLike",    "editMessage",    "findInChat",
                                                             "exportChat",  "refreshChat",    "startAudioCall",
                                                             "startVideoCall"};
  for (auto c : kNeedChat) {
    if (command == c) return {current != nullptr, std::nullopt, std::nullopt};
  }
  return {};
}

ItemState validateChatWindowMenuItem(std::string_view command, const model::Conversation* conversation) {
  // The command has no influence on the enabled state, so even "newMessage" is disabled when there
  // is no conversation.
  ItemState s{conversation != nullptr, std::nullopt, std::nullopt};
  if (command == "toggleUnread") s.title = unreadSource(conversation) ? "Mark as Read" : "Mark as Unread";
  return s;
}

ItemState validateToolbarItem(std::string_view id, const model::Conversation* current) {
  auto action = toolbarActionFromIdentifier(id);
  // Items that are no action, such as "filter", stay enabled. This must come before the uses of
  // the action below.
  if (!action) return {};
  ItemState s;
  if (*action == ToolbarAction::toggleUnread) s.title = unreadItemLook(current && current->unreadCount > 0).label;
  s.enabled = !info(*action).needsConversation || current != nullptr;
  return s;
}

}  // namespace app::mainwindow
