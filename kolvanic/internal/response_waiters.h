// The answers a client waits for: one waiter per request ID, each a queue of
// room for one node. A frame reader hands an answer to its waiter; a
// cancelled or timed-out request forgets its waiter; a lost connection hands
// its disconnect node to every waiter at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kolvanic/binary/node.h"
#include "platform/base/sync.h"

namespace kolvanic::internal {

class ResponseWaiters {
 public:
  using Waiter = std::shared_ptr<platform::BoundedQueue<binary::Node>>;

  // A new waiter for `id`; it replaces one that waited under the same ID.
  Waiter Wait(const std::string& id);
  // Closes the waiter and forgets it, unless another took its ID meanwhile.
  void Cancel(const std::string& id, const Waiter& waiter);
  // Hands an "iq" or "ack" node to the waiter of its ID and forgets the
  // waiter; false when none waits for it.
  bool Deliver(const binary::Node& node);
  // Hands `node` to every waiter (closing those that cannot take it) and
  // forgets them all.
  void Clear(const binary::Node& node);
  // The IDs waited for.
  std::vector<std::string> IDs() const;
  // How many are waited for; read without the lock.
  size_t Count() const { return count_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Waiter> waiters_;  // guarded by mu_
  std::atomic<size_t> count_{0};           // written under mu_: waiters_.size()
};

}  // namespace kolvanic::internal
