// The rules of the conversation list, without widgets (which chats a filter
// takes is model/conversation_filter.h): how the search text matches names, which chats become rows and with
// which identities, the snippet line of a cell, and the contents of a row's
// context menu.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/conversation_filter.h"
#include "app/model/ordered_chats.h"

namespace app::sidebar {

using model::ConversationFilter;
using model::filterFromRaw;
using model::kAllFilters;
using model::matches;
using model::storedFilter;
using model::Conversation;
using model::RequestList;

inline constexpr std::string_view kFilterKey = "ConversationFilter";
inline constexpr std::string_view kRestoreBannerID = "restore banner";
inline constexpr std::string_view kLoadingRowID = "loading row";

// Case- and diacritic-insensitive form of a text ("Zoé" -> "zoe").
std::string foldForSearch(std::string_view text);
// The search text without spaces and tabs at both ends.
std::string trimSearchText(std::string_view text);
// Whether the name contains the search text, both folded; `foldedSearch` is
// already folded and not empty.
bool nameMatches(std::string_view name, std::string_view foldedSearch);

// What decides which chats of the source list become rows.
struct ListInputs {
  ConversationFilter filter = ConversationFilter::all;
  RequestList requestTab = RequestList::mayKnow;
  std::optional<std::string> selectedID;
  std::string searchText;  // trimmed
  int64_t listedChats = 0;  // how many chats the web chat list has listed
  const std::map<std::string, int64_t>* unseenReactions = nullptr;
};

// Whether one chat becomes a row. `foldedSearch` is foldForSearch(searchText).
bool includes(const Conversation& c, const ListInputs& in, std::string_view foldedSearch);

// The source list cut to what the web chat list has listed (reaching down to
// the selected chat) when nothing is searched and the filter is neither
// `unread` nor `requests`; the number of leading elements to keep.
size_t sourceLimit(const std::vector<Conversation>& source, const ListInputs& in);
size_t sourceLimit(const model::OrderedChats& source, const ListInputs& in);

// The thread IDs of the rows, in source order. (Only IDs: the list holds
// 10,000 chats, and copying each on every change would cost milliseconds.)
std::vector<std::string> buildRows(const std::vector<Conversation>& source, const ListInputs& in);
std::vector<std::string> buildRows(const model::OrderedChats& source, const ListInputs& in);
// The same rows, each handed to `take` in order.
void eachRow(const model::OrderedChats& source, const ListInputs& in, const std::function<void(const Conversation&)>& take);

// Row identities: the banner, each row's thread ID, the loading row.
std::vector<std::string> makeRowIDs(const std::vector<std::string>& rows, bool banner, bool loading);

// The key of the list the table shows in full: filter, request tab and search text.
std::string listKey(ConversationFilter filter, RequestList tab, std::string_view searchText);

// Command-digit and swipe navigation: the index of the row to select, or
// none; `selectedIndex` is the selected chat's row (none when it is no row).
std::optional<size_t> moveSelectionTarget(size_t rowCount, std::optional<size_t> selectedIndex, int delta);

// The second line of a cell.
std::string snippetText(const Conversation& c, bool typing, const std::optional<std::string>& myID);

// The context menu of a row.
enum class MenuAction {
  openInWindow, openOnWeb, toggleUnread, toggleMute, viewProfile, showContactCard, addToContacts,
  block, archiveChat, deleteChat, leaveGroup, renameGroup, separator
};
// One item of a chat row's context menu.
struct ChatMenuItem {
  std::string title;  // empty for a separator
  std::string symbol;
  MenuAction action;
  bool operator==(const ChatMenuItem&) const = default;
};
// What the address book can say about the chat's person.
struct ContactState {
  bool canRequestAccess = false;  // access not asked yet
  bool authorized = false;
  bool indexLoaded = false;
  bool found = false;             // a contact matches the person
};
// The contact item: Show Contact Card, or Add to Contacts.
MenuAction contactAction(const ContactState& s);
std::vector<ChatMenuItem> menuItems(const Conversation& c, bool unread, const ContactState& contact);

// The new name of a group from the rename field: none when it is empty once
// trimmed of white space and line breaks, or unchanged.
std::optional<std::string> renamedGroupName(std::string_view typed, std::string_view current);

// The confirmations of the irreversible actions.
struct Confirmation {
  std::string message, detail, button, method;
};
Confirmation confirmationFor(MenuAction action, const Conversation& c);

}  // namespace app::sidebar
