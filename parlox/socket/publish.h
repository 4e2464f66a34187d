// The Keelson request envelope and what the service answers or pushes.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace parlox::socket {

// Request types of the envelope.
inline constexpr int kRequestTypeSyncParams = 1;  // database query with sync parameters
inline constexpr int kRequestTypeCursor = 2;      // database query with the last applied cursor
inline constexpr int kRequestTypeTasks = 3;       // task batch with an answer
inline constexpr int kRequestTypeStateless = 4;   // stateless task, no answer

struct SocketKSRequestPayload {
  std::string AppID;
  std::string Payload;  // the request's own JSON text
  int64_t RequestID = 0;
  int Type = 0;

  static auto JsonFields() {
    using platform::json::Field;
    using T = SocketKSRequestPayload;
    return std::tuple{Field("app_id", &T::AppID), Field("payload", &T::Payload), Field("request_id", &T::RequestID),
                      Field("type", &T::Type)};
  }
};

struct PublishResponseData {
  int64_t RequestID = 0;
  std::string Payload;  // a Keelson program document
  std::vector<std::string> Sp;  // stored procedures the program may call
  int64_t Target = 0;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = PublishResponseData;
    return std::tuple{Field("request_id", &T::RequestID, kOmitEmpty), Field("payload", &T::Payload, kOmitEmpty),
                      Field("sp", &T::Sp, kOmitEmpty), Field("target", &T::Target, kOmitEmpty)};
  }
};

}  // namespace parlox::socket
