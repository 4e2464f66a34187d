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
#include <vector>

#include "parlox/socket/query.h"
#include "parlox/socket/task.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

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

class Client;

// The fixed sync parameters of database 7.
inline constexpr std::string_view kDatabase7SyncParams = R"({"mnet_rank_types":[44]})";
// The initial reference time of a key store (13 nines).
inline constexpr int64_t kInitialActivityTimestampMs = 9999999999999;

class SyncManager {
 public:
  explicit SyncManager(Client* client);

  // Brings the databases in sync over persistent streams, one thread each.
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

  Client* client;
  mutable std::mutex mu_;
  std::map<int64_t, socket::QueryMetadata> store;      // guarded by mu_
  std::map<int64_t, socket::KeyStoreData> keyStore;    // guarded by mu_
  const types::KSPlatformZedadoradSyncParams* syncParams;  // guarded by mu_
};

}  // namespace parlox
