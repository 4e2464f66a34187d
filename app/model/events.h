// The data records of the core's events and the pages of history queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/chat.h"
#include "app/model/json.h"
#include "app/model/message.h"

namespace app::model {

// The default of `state` applies to objects built in code; a JSON event must name its state.
// `account` and `error` may both be absent.
struct StateEvent {
  ConnectionState state = ConnectionState::disconnected;
  std::optional<Account> account;
  std::optional<std::string> error;
  static auto ModelFields() {
    return std::tuple{Field("state", &StateEvent::state), Field("account", &StateEvent::account),
                      Field("error", &StateEvent::error)};
  }
};

// Keeps its object form even with a single field, so the JSON is {"threadID":"..."} and not a bare
// string.
struct ThreadRemovedEvent {
  std::string threadID;
  static auto ModelFields() { return std::tuple{Field("threadID", &ThreadRemovedEvent::threadID)}; }
};

struct ThreadReadEvent {
  std::string threadID;
  // Required when reading; the 0 is just the value before a read fills it.
  int64_t timestamp = 0;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &ThreadReadEvent::threadID), Field("timestamp", &ThreadReadEvent::timestamp)};
  }
};

// Success or failure is told by which optional is set. Neither is checked against the other when
// reading, so a record with both or with none is accepted.
struct PendingResolvedEvent {
  std::string threadID;
  std::string pendingID;
  std::optional<std::string> messageID;  // set on success
  std::optional<std::string> error;      // set on failure
  static auto ModelFields() {
    using E = PendingResolvedEvent;
    return std::tuple{Field("threadID", &E::threadID), Field("pendingID", &E::pendingID),
                      Field("messageID", &E::messageID), Field("error", &E::error)};
  }
};

// Both ids are required; a missing or null one fails the read.
struct MessageRemovedEvent {
  std::string threadID;
  std::string messageID;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &MessageRemovedEvent::threadID),
                      Field("messageID", &MessageRemovedEvent::messageID)};
  }
};

struct ReactionEvent {
  std::string threadID;
  std::string messageID;
  std::string senderID;
  std::string emoji;
  int64_t timestamp = 0;
  // Not optional: the key must be present, though its text may be empty.
  std::string messageText;
  static auto ModelFields() {
    using E = ReactionEvent;
    return std::tuple{Field("threadID", &E::threadID), Field("messageID", &E::messageID),
                      Field("senderID", &E::senderID), Field("emoji", &E::emoji),
                      Field("timestamp", &E::timestamp), Field("messageText", &E::messageText)};
  }
};

struct TypingEvent {
  std::string threadID;
  std::string senderID;
  // Stopping has to be sent as an explicit false, because a missing key is an error rather than a
  // stop.
  bool isTyping = false;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &TypingEvent::threadID), Field("senderID", &TypingEvent::senderID),
                      Field("isTyping", &TypingEvent::isTyping)};
  }
};

// Comparable field by field, so two equal reports can be recognised; a change of `lastSeen` alone
// makes them differ.
struct PresenceEvent {
  std::string userID;
  bool isOnline = false;
  // The unknown time is a real 0 in the JSON, not a missing or null key, which would fail the
  // read.
  int64_t lastSeen = 0;  // 0: no time known
  bool operator==(const PresenceEvent&) const = default;
  static auto ModelFields() {
    return std::tuple{Field("userID", &PresenceEvent::userID), Field("isOnline", &PresenceEvent::isOnline),
                      Field("lastSeen", &PresenceEvent::lastSeen)};
  }
};

struct ReadReceiptEvent {
  std::string threadID;
  // Here the person's key is "readerID", while DeliveryReceiptEvent uses "userID". Keys match
  // exactly, so the JSON of one event does not read as the other.
  std::string readerID;
  int64_t timestamp = 0;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &ReadReceiptEvent::threadID), Field("readerID", &ReadReceiptEvent::readerID),
                      Field("timestamp", &ReadReceiptEvent::timestamp)};
  }
};

// Has the same shape as ReadReceiptEvent but stays a separate type, so the two receipts cannot be
// mixed up in calls.
struct DeliveryReceiptEvent {
  std::string threadID;
  std::string userID;
  int64_t timestamp = 0;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &DeliveryReceiptEvent::threadID),
                      Field("userID", &DeliveryReceiptEvent::userID),
                      Field("timestamp", &DeliveryReceiptEvent::timestamp)};
  }
};

// Some messages of a chat and whether it has more: the reply of "messages.list",
// "messages.stored", "messages.search", "messages.pinned", "messages.media".
struct MessageBatch {
  // Reading and writing keep the array's order and do not sort, so whoever fills the batch must
  // put the oldest message first. Equality depends on that order too.
  std::vector<ChatMessage> messages;  // oldest first
  // Stands apart from the number of messages: an empty batch can still say there are more.
  bool hasMore = false;
  bool operator==(const MessageBatch&) const = default;
  static auto ModelFields() {
    return std::tuple{Field("messages", &MessageBatch::messages), Field("hasMore", &MessageBatch::hasMore)};
  }
};

// Reply of "messages.fetchOlder".
struct FetchOlderResult {
  // A count only; the messages themselves are not part of this reply.
  int64_t fetched = 0;
  bool hasMore = false;
  bool operator==(const FetchOlderResult&) const = default;
  // Both keys are required, even when nothing was fetched: {"fetched":0,"hasMore":false}.
  static auto ModelFields() {
    return std::tuple{Field("fetched", &FetchOlderResult::fetched), Field("hasMore", &FetchOlderResult::hasMore)};
  }
};

}  // namespace app::model
