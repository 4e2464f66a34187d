// A change set: the chats and messages a batch of work changed, flushed as events.
#pragma once

#include <map>
#include <set>
#include <string>

namespace core {

class changeSet {
 public:
  void thread(const std::string& threadID) { threads.insert(threadID); }
  // Adds the message, keeping a pending ID that is already recorded.
  void message(const std::string& messageID) { messages.try_emplace(messageID); }
  // Adds the message with the pending ID its "message" event is to carry.
  void messageWithPending(const std::string& messageID, const std::string& pendingID) {
    messages[messageID] = pendingID;
  }
  bool empty() const { return threads.empty() && messages.empty(); }

  std::set<std::string> threads;
  std::map<std::string, std::string> messages;  // message ID -> pending ID (empty when none)
};

inline changeSet newChangeSet() { return {}; }

}  // namespace core
