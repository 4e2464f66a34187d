/*
 * Folds the names of a list of chats once, answers substring queries against the folded text, and
 * works out which result row should be selected. refresh must run before entries and again
 * whenever the list changes, because the index keeps pointers into that list, not copies. entries
 * reads ids and participants through those pointers, so the list has to outlive every query.
 */
#include "app/compose/open_chat_rules.h"

#include <algorithm>

#include "app/compose/mention_rules.h"

namespace app::compose {

void OpenChatIndex::refresh(const model::OrderedChats& conversations, const std::optional<std::string>& me) {
  source_ = &conversations;
  chats_.clear();
  chats_.reserve(conversations.size());
  for (const auto& c : conversations) {
    Chat chat{&c, std::nullopt, {}};
    if (c.isGroup) {
      chat.folded.reserve(c.participants.size() + 1);
      chat.folded.push_back(foldForMatching(c.name));
      for (const auto& p : c.participants) chat.folded.push_back(foldForMatching(p.name));
    } else {
      for (size_t i = 0; i < c.participants.size(); ++i) {
        // With "me" as the account and participants me, ann, this stops at index 1; with no
        // account ID it stops at 0.
        if (!me || c.participants[i].id != *me) {
          chat.other = i;
          break;
        }
      }
      if (!chat.other) continue;  // no other person: not offered
      chat.folded.push_back(foldForMatching(c.participants[*chat.other].name));
    }
    chats_.push_back(std::move(chat));
  }
}

std::vector<OpenChatEntry> OpenChatIndex::entries(std::string_view query) const {
  const std::string q = foldForMatching(query);
  std::vector<OpenChatEntry> out;
  for (const auto& chat : chats_) {
    // An empty folded query matches every indexed chat without scanning names.
    bool match = q.empty();
    for (size_t i = 0; !match && i < chat.folded.size(); ++i) match = chat.folded[i].find(q) != std::string::npos;
    if (!match) continue;
    OpenChatEntry e;
    e.threadID = chat.conversation->id;
    if (chat.conversation->isGroup) {
      e.kind = OpenChatEntry::Kind::group;
      e.group = *chat.conversation;
    } else {
      e.person = chat.conversation->participants[*chat.other];
    }
    out.push_back(std::move(e));
  }
  return out;
}

int openChatRowAfterMove(std::optional<int> selected, int delta, int count) {
  // This also keeps clamp's upper bound from dropping below its lower one, which is undefined.
  if (count <= 0) return -1;
  if (!selected) return 0;
  // With count 3, row 2 moved by 1 gives 3, clamped back to 2.
  return std::clamp(*selected + delta, 0, count - 1);
}

std::optional<int> openChatRowToSelect(const std::vector<OpenChatEntry>& results,
                                       const std::optional<std::string>& rememberedID) {
  if (results.empty()) return std::nullopt;
  if (rememberedID) {
    for (size_t i = 0; i < results.size(); ++i) {
      if (results[i].id() == *rememberedID) return int(i);
    }
  }
  return 0;
}

}  // namespace app::compose
