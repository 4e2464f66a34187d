// The sync manager: per database, what the next sync request must carry; per
// thread sync group, how far back the thread list has been paged. Fetches
// databases over the gateway (following the cursor) or through the
// Keelson-over-GraphQL request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlox/socket/publish.h"
#include "parlox/socket/query.h"
#include "parlox/socket/task.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/log/log.h"

namespace parlox::table {
class KSTable;
struct KSExecuteFirstBlockForSyncTransactionV4;
struct KSUpsertSyncGroupThreadsRange;
}  // namespace parlox::table
namespace parlox::types {
struct KSPlatformZedadoradSyncParams;
}
namespace parlox::dgw {
class PersistentStream;
}

namespace parlox {

// A gateway request envelope and the request ID it carries.
struct EncodedRequest {
  std::string Envelope;
  int64_t RequestID = 0;
};
// The queue on which the reply to one request ID arrives.
using SyncWaiter = std::shared_ptr<platform::BoundedQueue<socket::PublishResponseData>>;

// The databases whose cursor is followed over the socket.
bool IsSocketSyncedDatabase(int64_t database);

// The protocol client as the sync manager sees it.
class SyncHost {
 public:
  virtual ~SyncHost() = default;
  virtual const platform::log::Logger& SyncLog() const = 0;
  // The Keelson version that database queries carry.
  virtual int64_t KeelsonVersion() const = 0;
  // Wraps `payload` in the request envelope with the next request ID.
  virtual platform::Result<EncodedRequest> EncodeKSRequest(std::string_view payload, int type) = 0;
  // Registers a reply queue under a request ID; a queue already there is closed.
  virtual SyncWaiter AddSyncWaiter(int64_t requestID) = 0;
  virtual void RemoveSyncWaiter(int64_t requestID, const SyncWaiter& waiter) = 0;
  // Opens a persistent gateway stream with `envelope` as its first payload;
  // what the gateway pushes on it goes through the client's frame routing.
  virtual platform::Result<std::shared_ptr<dgw::PersistentStream>> OpenSyncStream(const platform::Context& ctx,
                                                                                  std::string envelope,
                                                                                  const std::string& name) = 0;
  // Hands a synced table to the client's event handler.
  virtual void HandleSyncedTable(const platform::Context& ctx, std::shared_ptr<table::KSTable> table) = 0;
  // One database block through the Keelson-over-GraphQL request.
  virtual platform::Result<std::shared_ptr<table::KSTable>> MakeGraphQLKSRequest(
      const platform::Context& ctx, int64_t database, const std::optional<std::string>& cursor,
      const std::optional<std::string>& syncParams) = 0;
};

// The fixed sync parameters of database 7.
inline constexpr std::string_view kDatabase7SyncParams = R"({"mnet_rank_types":[44]})";
// The initial reference time of a key store (13 nines).
inline constexpr int64_t kInitialActivityTimestampMs = 9999999999999;

class SyncManager {
 public:
  // `host` must outlive the manager.
  explicit SyncManager(SyncHost* host);

  // Brings the databases in sync over persistent streams, one task each.
  // Only database 1's failure is returned.
  platform::Status ensureSyncedSocket(const platform::Context& ctx, const std::vector<int64_t>& databases);
  // Fetches one block per database through the GraphQL route; the table of database 1, if asked for.
  platform::Result<std::shared_ptr<table::KSTable>> SyncDataGraphQL(const platform::Context& ctx,
                                                                    const std::vector<int64_t>& databases);

  platform::Status SyncTransactions(
      const std::vector<std::shared_ptr<table::KSExecuteFirstBlockForSyncTransactionV4>>& rows);
  platform::Status UpdateDatabaseSyncParams(const std::vector<socket::QueryMetadata>& records);
  platform::Status updateThreadRanges(const std::vector<std::shared_ptr<table::KSUpsertSyncGroupThreadsRange>>& rows);
  platform::Status updateSyncGroupCursors(const table::KSTable& table);
  std::optional<socket::KeyStoreData> getSyncGroupKeyStore(int64_t group);

  // Copies of the records (for readers outside the manager).
  std::optional<socket::QueryMetadata> GetQueryMetadata(int64_t database) const;
  // The database's last applied cursor; empty when there is none.
  std::string GetLastAppliedCursor(int64_t database) const;

  void setSyncParams(const types::KSPlatformZedadoradSyncParams* params);

  // One database, pass after pass on one stream.
  platform::Status recursivelySyncSocketData(const platform::Context& ctx, int64_t database);

 private:
  void syncSocketData(const platform::Context& ctx, int64_t database, std::optional<platform::Error>* result);
  // The sync-parameter text of a record that sends parameters.
  std::string syncParamsFor(int64_t database, const socket::QueryMetadata& meta) const;

  SyncHost* const host_;
  mutable std::mutex mu_;
  std::map<int64_t, socket::QueryMetadata> store_;          // guarded by mu_
  std::map<int64_t, socket::KeyStoreData> keyStore_;        // guarded by mu_
  const types::KSPlatformZedadoradSyncParams* syncParams_;  // guarded by mu_
};

}  // namespace parlox
