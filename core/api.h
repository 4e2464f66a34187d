// JSON records that the core sends to (and receives from) the app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace core {

// A mention inside a message text: where it sits and whom it names.
struct apiMention {
  int64_t offset = 0;
  int64_t length = 0;
  std::string userID;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("offset", &apiMention::offset), Field("length", &apiMention::length),
                      Field("userID", &apiMention::userID, kOmitEmpty)};
  }
};

// An option added while voting in a poll.
struct apiNewPollOption {
  std::string text;
  bool voted = false;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("text", &apiNewPollOption::text), Field("voted", &apiNewPollOption::voted)};
  }
};

// The signed-in account; also its stored form under the key "account".
struct apiAccount {
  std::string id;
  std::string name;
  std::string avatarURL;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("id", &apiAccount::id), Field("name", &apiAccount::name),
                      Field("avatarURL", &apiAccount::avatarURL, kOmitEmpty)};
  }
};

// Payload of the "state" event.
struct apiState {
  std::string state;
  std::optional<apiAccount> account;
  std::string error;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("state", &apiState::state), Field("account", &apiState::account, kOmitEmpty),
                      Field("error", &apiState::error, kOmitEmpty)};
  }
};

struct apiThreadReadEvent {
  std::string threadID;
  int64_t timestamp = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("threadID", &apiThreadReadEvent::threadID),
                      Field("timestamp", &apiThreadReadEvent::timestamp)};
  }
};

struct apiThreadRemovedEvent {
  std::string threadID;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("threadID", &apiThreadRemovedEvent::threadID)};
  }
};

struct apiPendingResolvedEvent {
  std::string threadID;
  std::string pendingID;
  std::string messageID;
  std::string error;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("threadID", &apiPendingResolvedEvent::threadID),
                      Field("pendingID", &apiPendingResolvedEvent::pendingID),
                      Field("messageID", &apiPendingResolvedEvent::messageID, kOmitEmpty),
                      Field("error", &apiPendingResolvedEvent::error, kOmitEmpty)};
  }
};

}  // namespace core
