// The records of a Keelson request sent as the variables of a GraphQL
// document, and of its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "parlox/keelson/keelson.h"
#include "parlox/types/errors.h"
#include "platform/json/json.h"

namespace parlox::graphql {

// The Keelson request itself (filled by the database sync).
struct KSPlatformGraphQLKeelsonVariables {
  int64_t Database = 0;
  int64_t EpochID = 0;
  platform::json::Raw SyncParams;         // any JSON value; left out when empty
  platform::json::Raw LastAppliedCursor;  // any JSON value; null when unset
  int64_t Version = 0;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = KSPlatformGraphQLKeelsonVariables;
    return std::tuple{Field("database", &T::Database, kOmitEmpty), Field("epoch_id", &T::EpochID),
                      Field("sync_params", &T::SyncParams, kOmitEmpty),
                      Field("last_applied_cursor", &T::LastAppliedCursor), Field("version", &T::Version, kOmitEmpty)};
  }
};

// The GraphQL variables of the Keelson documents.
struct KSPlatformGraphQLKeelsonRequestPayload {
  std::string DeviceID;
  bool IncludeChatVisibility = false;
  int64_t RequestID = 0;
  std::string RequestPayload;  // the JSON text of the variables record
  int64_t RequestType = 0;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = KSPlatformGraphQLKeelsonRequestPayload;
    return std::tuple{Field("deviceId", &T::DeviceID, kOmitEmpty),
                      Field("includeChatVisibility", &T::IncludeChatVisibility), Field("requestId", &T::RequestID),
                      Field("requestPayload", &T::RequestPayload, kOmitEmpty),
                      Field("requestType", &T::RequestType)};
  }
};

// The Keelson request of a GraphQL answer, or of a prefetched result in the
// service's page.
struct KeelsonWebRequest {
  keelson::DependencyList Dependencies;
  platform::json::Raw Experiments;
  std::string Payload;  // the JSON text of a Keelson program
  // Unused: any JSON value is read (pages carry an object where answers carry text).
  platform::json::Raw Target;

  static auto JsonFields() {
    using platform::json::Field;
    using T = KeelsonWebRequest;
    return std::tuple{Field("dependencies", &T::Dependencies), Field("experiments", &T::Experiments),
                      Field("payload", &T::Payload), Field("target", &T::Target)};
  }
};

struct KeelsonViewer {
  std::optional<graphql::KeelsonWebRequest> KeelsonWebRequest;
  static auto JsonFields() {
    return std::tuple{platform::json::Field("keelson_web_request", &KeelsonViewer::KeelsonWebRequest)};
  }
};

struct ResponseData {
  std::optional<KeelsonViewer> Viewer;
  std::optional<KeelsonWebRequest> KeelsonWebRequestForYVD;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("viewer", &ResponseData::Viewer),
                      Field("keelson_web_request_for_yvd", &ResponseData::KeelsonWebRequestForYVD)};
  }
};

struct ServerMetadata {
  int64_t RequestStartTimeMs = 0;
  int64_t TimeAtFlushMs = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("request_start_time_ms", &ServerMetadata::RequestStartTimeMs),
                      Field("time_at_flush_ms", &ServerMetadata::TimeAtFlushMs)};
  }
};

struct Extensions {
  graphql::ServerMetadata ServerMetadata;
  bool IsFinal = false;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("server_metadata", &Extensions::ServerMetadata), Field("is_final", &Extensions::IsFinal)};
  }
};

// The GraphQL answer: "data" plus the service error fields at the top level
// (its error text and code matching are those of ErrorResponse).
struct Response : types::ErrorResponse {
  std::optional<ResponseData> Data;
  graphql::Extensions Extensions;

  static auto JsonFields() {
    using platform::json::Field;
    using T = Response;
    return std::tuple_cat(std::tuple{Field("data", &T::Data)}, types::ErrorResponse::JsonFields(),
                          std::tuple{Field("extensions", &T::Extensions)});
  }
};

}  // namespace parlox::graphql
