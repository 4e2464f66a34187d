/*
 * Keeps conversations findable by ID and ranked by last activity and ID. byID_ owns them, and
 * order_ maps a key built from those two values to a pointer into byID_, so each change must
 * update both and elements must not move in memory.
 */
#include "app/model/ordered_chats.h"

namespace app::model {

// Rebuilds through put, because copied pointers in order_ would still lead into the other object.
OrderedChats& OrderedChats::operator=(const OrderedChats& o) {
  if (this == &o) return *this;
  clear();
  for (const auto& c : o) put(c);
  return *this;
}

template <typename C>
void OrderedChats::putChat(C&& c) {
  auto it = byID_.find(c.id);
  if (it == byID_.end()) {
    // Copied first, since forwarding c may move its id away.
    std::string id = c.id;
    it = byID_.emplace(std::move(id), std::forward<C>(c)).first;
  } else {
    // Must come before the assignment: the old key can only be built from the old lastActivity.
    order_.erase(Key{it->second.lastActivity, it->second.id});
    it->second = std::forward<C>(c);
  }
  const Conversation& kept = it->second;
  order_.insert({Key{kept.lastActivity, kept.id}, &kept});
}

void OrderedChats::put(const Conversation& c) { putChat(c); }
void OrderedChats::put(Conversation&& c) { putChat(std::move(c)); }

bool OrderedChats::erase(std::string_view id) {
  auto it = byID_.find(id);
  if (it == byID_.end()) return false;
  order_.erase(Key{it->second.lastActivity, it->second.id});
  byID_.erase(it);
  return true;
}

void OrderedChats::clear() {
  order_.clear();
  byID_.clear();
}

const Conversation* OrderedChats::find(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &it->second;
}

std::optional<size_t> OrderedChats::indexOf(std::string_view id) const {
  const Conversation* c = find(id);
  if (!c) return std::nullopt;
  return order_.order_of_key(Key{c->lastActivity, c->id});
}

}  // namespace app::model
