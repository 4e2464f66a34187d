// Per-database sync state and the database query sent over the gateway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json/json.h"

namespace parlox::socket {

// Which sync-parameter text a query sends: 1 mailbox, 2 contact, anything else e2ee.
using SyncChannel = int64_t;
inline constexpr SyncChannel kSyncChannelMailbox = 1;
inline constexpr SyncChannel kSyncChannelContact = 2;

struct QueryMetadata {
  int64_t DatabaseID = 0;
  bool SendSyncParams = false;
  std::optional<std::string> LastAppliedCursor;
  int64_t CurrentSeqID = 0;
  // Held as raw JSON, whereas DatabaseQuery carries its parameters as a string.
  platform::json::Raw SyncParams;
  // The type is qualified because the member takes the same name and hides it inside the struct.
  // The default 0 is neither mailbox nor contact and so counts as e2ee.
  socket::SyncChannel SyncChannel = 0;

  // The JSON keys are the member names themselves, unlike the snake case keys of DatabaseQuery.
  static auto JsonFields() {
    using platform::json::Field;
    using T = QueryMetadata;
    return std::tuple{Field("DatabaseID", &T::DatabaseID),   Field("SendSyncParams", &T::SendSyncParams),
                      Field("LastAppliedCursor", &T::LastAppliedCursor), Field("CurrentSeqID", &T::CurrentSeqID),
                      Field("SyncParams", &T::SyncParams),   Field("SyncChannel", &T::SyncChannel)};
  }
};

// The payload of a database sync request.
struct DatabaseQuery {
  int64_t Database = 0;
  // Written without kOmitEmpty, so the key stays in the query even when there is no cursor; the
  // same holds for sync_params and failure_count.
  std::optional<std::string> LastAppliedCursor;
  std::optional<std::string> SyncParams;
  int64_t EpochID = 0;
  // The one field here that is left out of the JSON when empty.
  std::string DataTraceID;
  int64_t Version = 0;
  std::optional<int64_t> FailureCount;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = DatabaseQuery;
    return std::tuple{Field("database", &T::Database),
                      Field("last_applied_cursor", &T::LastAppliedCursor),
                      Field("sync_params", &T::SyncParams),
                      Field("epoch_id", &T::EpochID),
                      Field("data_trace_id", &T::DataTraceID, kOmitEmpty),
                      Field("version", &T::Version),
                      Field("failure_count", &T::FailureCount)};
  }
};

}  // namespace parlox::socket
