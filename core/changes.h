// A change set: the chats and messages a batch of work changed, flushed as events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api.h"

namespace core {

class changeSet {
 public:
  // Chats and messages are often added in ascending order: then their place
  // is at the end and is not searched for.
  void thread(const std::string& threadID) {
    if (threads.empty() || *threads.rbegin() < threadID) {
      threads.insert(threads.end(), threadID);
    } else {
      threads.insert(threadID);
    }
  }
  // Adds the message, keeping a pending ID that is already recorded.
  void message(const std::string& messageID) {
    if (messages.empty() || messages.rbegin()->first < messageID) {
      messages.try_emplace(messages.end(), messageID);
    } else {
      messages.try_emplace(messageID);
    }
  }
  // Adds the message with the pending ID its "message" event is to carry.
  void messageWithPending(const std::string& messageID, const std::string& pendingID) {
    messages[messageID] = pendingID;
  }
  bool empty() const { return threads.empty() && messages.empty(); }

  std::set<std::string> threads;
  std::map<std::string, std::string> messages;  // message ID -> pending ID (empty when none)
};

inline changeSet newChangeSet() { return {}; }

// A 64-bit hash of an event's text: with the length, what a chat's last sent
// event is known by, so that an unchanged chat is not sent again.
uint64_t eventTextHash(std::string_view s);

// The records a change set's events carry, read from the store together.
struct flushRecords {
  struct thread {
    std::string id;
    std::optional<apiConversation> conv;  // none: the chat is not listed
  };
  std::vector<thread> threads;
  std::vector<apiMessageEvent> messages;  // by message ID
  std::vector<std::pair<std::string, std::string>> otids;  // (message ID, OTID) of sends that may be pending
};

}  // namespace core
