// The ring of the last messages a client sent, as retry receipts need them:
// keyed by destination and message ID; the oldest leaves as a new one comes.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kolvanic/types/jid.h"

namespace OXMsgApplication {
class MessageApplication;
}
namespace OXE2E {
class Message;
}

namespace kolvanic {

// A sent message as a retry needs it: the Zedadorad application message, and
// the devices the send encrypted it for (a retry is answered only for one of them).
struct RecentMessage {
  std::shared_ptr<const OXMsgApplication::MessageApplication> dv;
  std::shared_ptr<const std::vector<types::JID>> Devices;  // null until the send looked them up
  // A message of the format without a Zedadorad configuration.
  std::shared_ptr<const OXE2E::Message> ox;
  bool IsEmpty() const { return !dv && !ox; }
};
inline constexpr size_t RecentMessagesSize = 256;

namespace internal {

class RecentMessageRing {
 public:
  explicit RecentMessageRing(size_t capacity = RecentMessagesSize);

  // Puts the message in the next slot; the one recorded `capacity` sends ago
  // leaves. A message recorded again gives up its earlier slot and record.
  void Add(const types::JID& to, const std::string& id, RecentMessage msg);
  // Notes the devices a recorded message was encrypted for; nothing when it left.
  void SetDevices(const types::JID& to, const std::string& id, std::vector<types::JID> devices);
  // The entry (empty when absent).
  RecentMessage Get(const types::JID& to, const std::string& id) const;

 private:
  struct Key {
    types::JID To;
    std::string ID;
    auto operator<=>(const Key&) const = default;
    bool operator==(const Key&) const = default;
  };

  struct Entry {
    RecentMessage msg;
    size_t slot = 0;  // the one slot that holds its key
  };

  mutable std::shared_mutex mu_;
  std::map<Key, Entry> messages_;  // guarded by mu_
  // slots_[next_] is the slot the next message takes; its old key leaves
  // messages_ then. A slot given up by a message recorded again is empty.
  std::vector<std::optional<Key>> slots_;  // guarded by mu_
  size_t next_ = 0;                        // guarded by mu_
};

}  // namespace internal
}  // namespace kolvanic
