/*
 * Decides which conversations the sidebar lists and what each row and its menu say, keeping no
 * changing state between calls. The buildRows overloads and eachRow share EachRow, which folds the
 * search text once, asks SourceLimit how many leading chats to look at, and passes on those that
 * includes() accepts, in source order. makeRowIDs then frames such rows with the banner and
 * loading identities. The remaining functions work on one chat or on plain values.
 */
#include "app/sidebar/list_rules.h"

#include <algorithm>

#include "platform/text/text.h"

namespace app::sidebar {

std::string foldForSearch(std::string_view text) {
  // StripAccents may give no result; the text is then lowercased as it came. The view points into
  // stripped, which has to outlive the call.
  auto stripped = platform::text::StripAccents(text);
  return platform::text::SimpleLower(stripped ? std::string_view(*stripped) : text);
}

std::string trimSearchText(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  // Blank text has nothing to keep, and npos must not reach the length sum below. A space, a tab,
  // a space and zoe give first 3, last 5, length 3.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

bool nameMatches(std::string_view name, std::string_view foldedSearch) {
  return foldForSearch(name).find(foldedSearch) != std::string::npos;
}

bool includes(const Conversation& c, const ListInputs& in, std::string_view foldedSearch) {
  static const std::map<std::string, int64_t> kNone;
  bool m = matches(in.filter, c, in.unseenReactions ? *in.unseenReactions : kNone);
  // The tab narrows only the Requests filter; a chat with no request list differs from either tab
  // and is dropped too.
  if (m && in.filter == ConversationFilter::requests && c.requestList != in.requestTab) return false;
  // A chat read while selected stays in the unread list.
  if (!m && !(in.filter == ConversationFilter::unread && in.selectedID == c.id)) return false;
  // Search applies after the filter, so the selected read chat kept above still has to match the
  // typed text.
  return in.searchText.empty() || nameMatches(c.name, foldedSearch);
}

namespace {

std::optional<size_t> IndexOf(const std::vector<Conversation>& source, const std::string& id) {
  auto it = std::find_if(source.begin(), source.end(), [&](const Conversation& c) { return c.id == id; });
  if (it == source.end()) return std::nullopt;
  return static_cast<size_t>(it - source.begin());
}

std::optional<size_t> IndexOf(const model::OrderedChats& source, const std::string& id) { return source.indexOf(id); }

template <class Source>
size_t SourceLimit(const Source& source, const ListInputs& in) {
  // The whole source is used here: a search or these two filters may need chats below the listed
  // part, and a count of zero or less gives nothing to cut to.
  if (!in.searchText.empty() || in.listedChats <= 0 || in.filter == ConversationFilter::unread ||
      in.filter == ConversationFilter::requests) {
    return source.size();
  }
  size_t n = static_cast<size_t>(in.listedChats);
  if (in.selectedID) {
    // The index is zero-based, hence the plus one: with 20 listed and the selected chat at index
    // 30, n becomes 31. A selected chat absent from the source leaves n alone.
    if (auto i = IndexOf(source, *in.selectedID)) n = std::max(n, *i + 1);
  }
  // listedChats can exceed the source, and EachRow advances its iterator without an end check, so
  // the result must not pass size().
  return std::min(n, source.size());
}

template <class Source, class Take>
void EachRow(const Source& source, const ListInputs& in, const Take& take) {
  std::string folded = in.searchText.empty() ? std::string() : foldForSearch(in.searchText);
  size_t limit = SourceLimit(source, in);
  auto it = source.begin();
  for (size_t i = 0; i < limit; ++i, ++it) {
    if (includes(*it, in, folded)) take(*it);
  }
}

template <class Source>
std::vector<std::string> BuildRows(const Source& source, const ListInputs& in) {
  std::vector<std::string> rows;
  rows.reserve(SourceLimit(source, in));
  EachRow(source, in, [&](const Conversation& c) { rows.push_back(c.id); });
  return rows;
}

}  // namespace

size_t sourceLimit(const std::vector<Conversation>& source, const ListInputs& in) { return SourceLimit(source, in); }
size_t sourceLimit(const model::OrderedChats& source, const ListInputs& in) { return SourceLimit(source, in); }

std::vector<std::string> buildRows(const std::vector<Conversation>& source, const ListInputs& in) {
  return BuildRows(source, in);
}
std::vector<std::string> buildRows(const model::OrderedChats& source, const ListInputs& in) {
  return BuildRows(source, in);
}

void eachRow(const model::OrderedChats& source, const ListInputs& in,
             const std::function<void(const Conversation&)>& take) {
  EachRow(source, in, take);
}

std::vector<std::string> makeRowIDs(const std::vector<std::string>& rows, bool banner, bool loading) {
  std::vector<std::string> ids;
  ids.reserve(rows.size() + 2);
  if (banner) ids.emplace_back(kRestoreBannerID);
  ids.insert(ids.end(), rows.begin(), rows.end());
  if (loading) ids.emplace_back(kLoadingRowID);
  return ids;
}

std::string listKey(ConversationFilter filter, RequestList tab, std::string_view searchText) {
  // The search text comes last, so a bar typed into it cannot shift the fields before it. Unread,
  // the spam tab and zo give 5|spam|zo.
  return std::to_string(static_cast<int>(filter)) + "|" + std::string(model::ToText(tab)) + "|" +
         std::string(searchText);
}

std::optional<size_t> moveSelectionTarget(size_t rowCount, std::optional<size_t> selectedIndex, int delta) {
  // Signed arithmetic lets a step up from row 0 become -1 and be refused below instead of wrapping
  // to a huge index. With no selection the delta is ignored and row 0 is the target.
  int64_t target = selectedIndex ? static_cast<int64_t>(*selectedIndex) + delta : 0;
  if (target < 0 || target >= static_cast<int64_t>(rowCount)) return std::nullopt;
  return static_cast<size_t>(target);
}

std::string snippetText(const Conversation& c, bool typing, const std::optional<std::string>& myID) {
  if (typing) return "typing\u2026";
  bool fromMe = c.snippetSenderID == myID;  // both absent counts as the account's own
  if (c.snippetUnsent.value_or(false)) {
    std::string who;
    if (fromMe) {
      who = "You";
    } else {
      // When no participant has the sender's ID, a group says Someone, while a one-to-one chat
      // falls back on its own name.
      auto it = std::find_if(c.participants.begin(), c.participants.end(),
                             [&](const model::Participant& p) { return c.snippetSenderID == p.id; });
      who = it != c.participants.end() ? it->name : (c.isGroup ? "Someone" : c.name);
    }
    return who + " unsent a message";
  }
  // An empty own snippet gets no bare prefix; it falls through to the encrypted notice or stays
  // empty.
  if (fromMe && !c.snippet.empty()) return "You: " + c.snippet;
  if (c.snippet.empty() && c.isEncrypted) return "End-to-end encrypted chat";
  return c.snippet;
}

MenuAction contactAction(const ContactState& s) {
  // With access granted but the index not loaded, a match can't be ruled out, so the card is
  // offered. Once the index is loaded without a match, the answer becomes Add to Contacts.
  if (s.canRequestAccess || s.found || (s.authorized && !s.indexLoaded)) return MenuAction::showContactCard;
  return MenuAction::addToContacts;
}

std::vector<ChatMenuItem> menuItems(const Conversation& c, bool unread, const ContactState& contact) {
  using A = MenuAction;
  std::vector<ChatMenuItem> items{{"Open in New Window", "macwindow.badge.plus", A::openInWindow},
                              {"Open on Web", "safari", A::openOnWeb},
                              {"", "", A::separator}};
  items.push_back(unread ? ChatMenuItem{"Mark as Read", "envelope.open", A::toggleUnread}
                         : ChatMenuItem{"Mark as Unread", "envelope.badge", A::toggleUnread});
  items.push_back(c.isMuted ? ChatMenuItem{"Unmute", "bell", A::toggleMute} : ChatMenuItem{"Mute", "bell.slash", A::toggleMute});
  if (!c.isGroup) items.push_back({"View Profile", "person.crop.circle", A::viewProfile});
  if (!c.isGroup && !c.isMarketplace) {
    items.push_back(contactAction(contact) == A::showContactCard
                        ? ChatMenuItem{"Show Contact Card", "person.text.rectangle", A::showContactCard}
                        : ChatMenuItem{"Add to Contacts", "person.crop.circle.badge.plus", A::addToContacts});
  }
  items.push_back({"", "", A::separator});
  if (c.isGroup) {
    items.push_back({"Rename Group\u2026", "pencil", A::renameGroup});
  } else {
    items.push_back({"Block\u2026", "person.crop.circle.badge.xmark", A::block});
  }
  if (!c.requestList) items.push_back({"Archive", "archivebox", A::archiveChat});
  items.push_back({"Delete Chat\u2026", "trash", A::deleteChat});
  if (c.isGroup) items.push_back({"Leave Group\u2026", "rectangle.portrait.and.arrow.right", A::leaveGroup});
  return items;
}

std::optional<std::string> renamedGroupName(std::string_view typed, std::string_view current) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = typed.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  auto last = typed.find_last_not_of(kSpace);
  std::string name(typed.substr(first, last - first + 1));
  // Only the typed side is trimmed: current is compared as it stands, case included.
  if (name == current) return std::nullopt;
  return name;
}

Confirmation confirmationFor(MenuAction action, const Conversation& c) {
  switch (action) {
    case MenuAction::block:
      return {"Block " + c.name + "?", "They won't be able to message or call you on Zedadorad.", "Block",
              "users.block"};
    case MenuAction::deleteChat:
      return {"Delete the chat with " + c.name + "?", "This deletes your copy of the conversation. It can't be undone.",
              "Delete", "threads.delete"};
    case MenuAction::leaveGroup:
      return {"Leave " + c.name + "?", "You won't get messages from this group anymore.", "Leave", "threads.leave"};
    // Actions that need no confirmation yield four empty strings.
    default:
      return {};
  }
}

}  // namespace app::sidebar
