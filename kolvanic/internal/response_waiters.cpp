/*
 * Matches answers to requests by ID through a map of one-node queues shared with the askers. Wait
 * registers a queue; Deliver, Cancel or Clear takes it out again. Each change of the map also
 * updates the atomic count under the lock.
 */
#include "kolvanic/internal/response_waiters.h"

#include <string_view>
#include <variant>

namespace kolvanic::internal {

ResponseWaiters::Waiter ResponseWaiters::Wait(const std::string& id) {
  auto w = std::make_shared<platform::BoundedQueue<binary::Node>>(1);
  std::lock_guard lock(mu_);
  waiters_[id] = w;
  count_ = waiters_.size();
  return w;
}

void ResponseWaiters::Cancel(const std::string& id, const Waiter& waiter) {
  waiter->Close();
  std::lock_guard lock(mu_);
  // Compares the waiter itself and not just the ID, so a late Cancel cannot remove a newer
  // request's waiter.
  if (auto it = waiters_.find(id); it != waiters_.end() && it->second == waiter) {
    waiters_.erase(it);
    count_ = waiters_.size();
  }
}

bool ResponseWaiters::Deliver(const binary::Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  auto it = node.Attrs.find("id");
  // The type is checked first because std::get throws when the attribute holds something other
  // than a string.
  if (it == node.Attrs.end() || !std::holds_alternative<std::string>(it->second)) return false;
  std::lock_guard lock(mu_);
  auto found = waiters_.find(std::get<std::string>(it->second));
  if (found == waiters_.end()) return false;
  // The answer is in the waiter before the request stops counting as awaited.
  // A waiter takes one node and is then forgotten, so it has room.
  (void)found->second->TryPush(node);
  waiters_.erase(found);
  count_ = waiters_.size();
  return true;
}

void ResponseWaiters::Clear(const binary::Node& node) {
  std::lock_guard lock(mu_);
  for (auto& [id, w] : waiters_) {
    // A full queue already holds a node for its asker, so closing it is enough.
    if (!w->TryPush(node)) w->Close();
  }
  waiters_.clear();
  count_ = 0;
}

std::vector<std::string> ResponseWaiters::IDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(waiters_.size());
  for (const auto& [id, w] : waiters_) ids.push_back(id);
  return ids;
}

}  // namespace kolvanic::internal
