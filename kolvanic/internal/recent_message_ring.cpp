/*
 * Pairs a map from key to message with a circular array of keys that gives the order of leaving.
 * Add keeps the two in step, while SetDevices and Get use the map alone.
 */
#include "kolvanic/internal/recent_message_ring.h"

#include <mutex>
#include <utility>

namespace kolvanic::internal {

// At least one slot, as Add indexes the array and takes a remainder by its size.
RecentMessageRing::RecentMessageRing(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void RecentMessageRing::Add(const types::JID& to, const std::string& id, RecentMessage msg) {
  std::unique_lock lock(mu_);
  Key key{to, id};
  // The earlier slot is emptied too; otherwise its turn to be reused would erase the newer record
  // under the same key.
  if (auto again = messages_.find(key); again != messages_.end()) {
    slots_[again->second.slot].reset();
    messages_.erase(again);
  }
  auto& slot = slots_[next_];
  if (slot) messages_.erase(*slot);
  messages_[key] = Entry{std::move(msg), next_};
  slot = std::move(key);
  next_ = (next_ + 1) % slots_.size();
}

void RecentMessageRing::SetDevices(const types::JID& to, const std::string& id, std::vector<types::JID> devices) {
  auto list = std::make_shared<const std::vector<types::JID>>(std::move(devices));
  std::unique_lock lock(mu_);
  auto it = messages_.find(Key{to, id});
  if (it != messages_.end()) it->second.msg.Devices = std::move(list);
}

RecentMessage RecentMessageRing::Get(const types::JID& to, const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = messages_.find(Key{to, id});
  return it == messages_.end() ? RecentMessage{} : it->second.msg;
}

}  // namespace kolvanic::internal
