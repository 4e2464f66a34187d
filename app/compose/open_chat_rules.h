// The "Open Chat" sheet's search over the chats the store holds: a group is
// found by its name or any member's name, a one-to-one chat by the other
// person's name, by a substring search that ignores case and accents. The
// names are folded once when the chat list changes (refresh), not at every
// keystroke. Pure; main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/ordered_chats.h"

namespace app::compose {

// One row: a one-to-one chat as its other person, or a group.
struct OpenChatEntry {
  enum class Kind { person, group };
  Kind kind = Kind::person;
  model::Participant person;     // person
  model::Conversation group;     // group
  std::string threadID;          // the chat it stands for
  // The participant's user ID, or the group's thread ID.
  const std::string& id() const { return kind == Kind::person ? person.id : group.id; }
  bool operator==(const OpenChatEntry&) const = default;
};

class OpenChatIndex {
 public:
  // Takes the store's chats in their order and the account's ID (none when
  // no account is known); folds every name once.
  void refresh(const model::OrderedChats& conversations, const std::optional<std::string>& me);
  // The entries matching `query` (trimmed by the caller), in the store's order.
  std::vector<OpenChatEntry> entries(std::string_view query) const;
  size_t size() const { return chats_.size(); }

 private:
  struct Chat {
    const model::Conversation* conversation;  // into the list given to refresh
    std::optional<size_t> other;              // one-to-one: the other participant
    std::vector<std::string> folded;          // group: its name then its members'; else the other's name
  };
  const model::OrderedChats* source_ = nullptr;
  std::vector<Chat> chats_;
};

// Navigation in the list: the row after moving by `delta` (no wrap-around;
// none selected: row 0).
int openChatRowAfterMove(std::optional<int> selected, int delta, int count);
// The row to select after new results: the first with the remembered ID, else 0.
std::optional<int> openChatRowToSelect(const std::vector<OpenChatEntry>& results,
                                       const std::optional<std::string>& rememberedID);

}  // namespace app::compose
