// Call notifications of encrypted chats as the transport logs them: their
// XML text decoded into the fields the call-log records use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace core {

struct callEvent {
  std::string CallType;  // "video" for a video call
  int64_t Duration = 0;  // seconds
  std::string Actor;     // address of the person who caused the event
  int64_t Time = 0;      // Unix milliseconds
  std::string Type;      // "started", "ended" or "missed"
  std::string JID;       // address of the chat
  std::string ParentID;  // the notification that opened the call
};

struct callNotification {
  std::string RootType;  // the root element's own "type" attribute
  std::string ID;
  callEvent Event;
  // ParentID, else ID: every notification of one call names the same call.
  const std::string& CallID() const { return Event.ParentID.empty() ? ID : Event.ParentID; }
};

// Decodes a notification's XML text. Missing attributes stay empty; a text
// that is not XML, or an integer attribute that does not parse, is an error.
platform::Result<callNotification> parseCallNotification(std::string_view xml);

// When the call began: the event's time, less its duration for a notification
// that follows the call's first one; none when that does not fit in 64 bits.
std::optional<int64_t> callStart(const callNotification& n);

// Whether a log record is one the call hook passes on: a debug record whose
// text begins with "<notification " and names the call type.
bool isCallNotificationRecord(int level, std::string_view message);

}  // namespace core
