#include "kolvanic/internal/recent_message_ring.h"

#include <mutex>
#include <utility>

namespace kolvanic::internal {

RecentMessageRing::RecentMessageRing(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void RecentMessageRing::Add(const types::JID& to, const std::string& id, RecentMessage msg) {
  std::unique_lock lock(mu_);
  auto& slot = slots_[next_];
  if (!slot.ID.empty()) messages_.erase(slot);
  Key key{to, id};
  messages_[key] = std::move(msg);
  slot = std::move(key);
  next_ = (next_ + 1) % slots_.size();
}

void RecentMessageRing::SetDevices(const types::JID& to, const std::string& id, std::vector<types::JID> devices) {
  auto list = std::make_shared<const std::vector<types::JID>>(std::move(devices));
  std::unique_lock lock(mu_);
  auto it = messages_.find(Key{to, id});
  if (it != messages_.end()) it->second.Devices = std::move(list);
}

RecentMessage RecentMessageRing::Get(const types::JID& to, const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = messages_.find(Key{to, id});
  return it == messages_.end() ? RecentMessage{} : it->second;
}

}  // namespace kolvanic::internal
