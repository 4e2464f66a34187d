// Channel (newsletter) records the server's notifications carry: live
// updates of posts with their reaction and view counts, and the account's
// join, leave and mute changes delivered as JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kolvanic/types/jid.h"

namespace OXE2E {
class Message;
}

namespace kolvanic::types {

// One post of a live update, its message decoded (null when it had none or
// it did not decode).
struct NewsletterMessage {
  int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  std::chrono::system_clock::time_point Timestamp{};
  int64_t ViewsCount = 0;
  std::map<std::string, int64_t> ReactionCounts;
  std::shared_ptr<const OXE2E::Message> Message;
};

// When a JSON notification was sent and the name of the operation it reports.
struct MexNotificationData {
  std::chrono::system_clock::time_point Timestamp{};
  std::string OpName;
};

// The channel metadata of a join: its address and the JSON objects of its
// state, thread and viewer metadata, kept as JSON text.
struct NewsletterMetadata {
  types::JID ID;
  std::string State;
  std::string ThreadMeta;
  std::string ViewerMeta;
};

}  // namespace kolvanic::types
