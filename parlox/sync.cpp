/*
 * Tracks, for a fixed set of databases, the cursor, channel and parameter flag from which the next
 * request is built, and fetches blocks with them. The socket route runs one task per database: it
 * sends a query, waits for the reply, hands the parsed table to the host and repeats with the new
 * cursor until a stop condition holds. The GraphQL route asks for one block per database in turn.
 * Both use the same cursor update, the socket route only when it is about to go on. Records, key
 * stores and the parameter pointer share one mutex, which is released before host calls and
 * logging.
 */
#include "parlox/sync.h"

#include <fmt/format.h>

#include <chrono>

#include "parlox/dgw/stream.h"
#include "parlox/methods/methods.h"
#include "parlox/rowlog.h"
#include "parlox/socket/publish_parse.h"
#include "parlox/table/table.h"
#include "parlox/types/page_config.h"
#include "platform/base/tasks.h"

namespace parlox {

namespace {

// Limits the wait for a single reply. Each pass starts a new limit, so a database that needs
// several passes may take longer in total.
constexpr auto kSyncReplyTimeout = std::chrono::seconds(30);
// A next cursor with this text ends the socket loop, just as an unchanged cursor does.
constexpr std::string_view kDummyCursor = "dummy_cursor";

// Stands in when no parameters are set, so syncParams_ is never null and syncParamsFor can read
// through it unchecked.
const types::KSPlatformZedadoradSyncParams kNoSyncParams{};

// Falls back to the JSON text null, because the result is embedded in log lines as raw JSON.
std::string RecordJSON(const socket::QueryMetadata& m) { return platform::json::Marshal(m).value_or("null"); }

}  // namespace

// Decides whether the socket loop may go past its first reply; for other databases it stops after
// one pass.
bool IsSocketSyncedDatabase(int64_t database) {
  return database == 1 || database == 2 || database == 95 || database == 104;
}

// Seeds the records. Lookups elsewhere refuse an ID that is not in the map, so a new database has
// to be added here before it can be synced or updated.
SyncManager::SyncManager(SyncHost* host) : host_(host), syncParams_(&kNoSyncParams) {
  auto add = [&](int64_t db, bool sendSyncParams, socket::SyncChannel channel) {
    socket::QueryMetadata m;
    m.SendSyncParams = sendSyncParams;
    m.SyncChannel = channel;
    store_.emplace(db, std::move(m));
  };
  add(1, false, 1);
  add(2, true, 2);
  for (int64_t db : {5, 6, 7, 16, 26, 28, 89}) add(db, true, 0);
  add(95, false, 2);
  add(104, true, 0);
  for (int64_t db : {120, 140, 141, 142, 143, 145, 196, 197, 198, 202}) add(db, true, 0);
  // updateThreadRanges changes existing entries and adds none, so groups other than 1 and 95 are
  // reported there as errors.
  for (int64_t group : {1, 95}) {
    keyStore_.emplace(group, socket::KeyStoreData{-1, kInitialActivityTimestampMs, false, 0});
  }
}

// Keeps the pointer, not a copy: the object must stay alive and unchanged until another one is
// set. Null goes back to the empty parameters.
void SyncManager::setSyncParams(const types::KSPlatformZedadoradSyncParams* params) {
  std::lock_guard lock(mu_);
  syncParams_ = params ? params : &kNoSyncParams;
}

// The caller must hold mu_, which guards syncParams_. Locking here instead would deadlock, since
// both callers already hold the non-recursive mutex.
std::string SyncManager::syncParamsFor(int64_t database, const socket::QueryMetadata& meta) const {
  // Comes before the switch, so the channel in the record has no effect for database 7.
  if (database == 7) return std::string(kDatabase7SyncParams);
  switch (meta.SyncChannel) {
    case socket::kSyncChannelMailbox:
      return syncParams_->Mailbox;
    case socket::kSyncChannelContact:
      return syncParams_->Contact;
    default:
      return syncParams_->E2EE;
  }
}

// Returns a copy, which stays usable after the lock is released but may be out of date by the time
// it is read.
std::optional<socket::QueryMetadata> SyncManager::GetQueryMetadata(int64_t database) const {
  std::lock_guard lock(mu_);
  auto it = store_.find(database);
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

// An unknown database and a known one without a cursor both give the empty string, so the caller
// cannot tell them apart.
std::string SyncManager::GetLastAppliedCursor(int64_t database) const {
  std::lock_guard lock(mu_);
  auto it = store_.find(database);
  if (it == store_.end() || !it->second.LastAppliedCursor) return "";
  return *it->second.LastAppliedCursor;
}

platform::Status SyncManager::ensureSyncedSocket(const platform::Context& ctx, const std::vector<int64_t>& databases) {
  // Sized once before the tasks start, so the element addresses stay valid and each task writes
  // its own slot without a lock.
  std::vector<std::optional<platform::Error>> results(databases.size());
  {
    platform::TaskGroup syncs("database sync");
    for (size_t i = 0; i < databases.size(); ++i) {
      auto started = syncs.Go("sync db " + std::to_string(databases[i]),
                              [this, &ctx, db = databases[i], out = &results[i]](const platform::Context&) {
                                syncSocketData(ctx, db, out);
                              });
      if (!started) {
        host_->SyncLog().Error("Failed to start database sync",
                              {platform::log::Err(started.error()), platform::log::Int("database_id", databases[i])});
        results[i] = started.error();
      }
    }
    // The tasks hold references to ctx and pointers into results, so they must finish before the
    // slots are read and the function returns.
    syncs.Wait();
  }
  // With databases {1, 2, 95} and a failure in 2, slot 0 stays empty and the result is Ok; the
  // failure of 2 is seen only in the log.
  for (size_t i = 0; i < databases.size(); ++i) {
    if (databases[i] == 1 && results[i]) return platform::Fail(*results[i]);
  }
  return platform::Ok();
}

// Runs as the task body and has no return value, so a failure goes to the log and, for database 1,
// also into the caller's slot.
void SyncManager::syncSocketData(const platform::Context& ctx, int64_t database, std::optional<platform::Error>* result) {
  auto meta = GetQueryMetadata(database);
  if (!meta) {
    host_->SyncLog().Error("Could not find sync store for database", {platform::log::Int("database_id", database)});
    return;
  }
  auto st = recursivelySyncSocketData(ctx, database);
  // Read again after the run so that the log shows the cursor and flags the sync ended with, not
  // those it began with.
  auto record = GetQueryMetadata(database).value_or(*meta);
  if (!st) {
    host_->SyncLog().Error("Failed to sync database through socket",
                         {platform::log::Err(st.error()), platform::log::Int("database_id", database),
                          platform::log::RawJSON("database", RecordJSON(record))});
    if (database == 1) *result = st.error();
    return;
  }
  host_->SyncLog().Debug("Synced database", {platform::log::Int("database_id", database),
                                           platform::log::RawJSON("database", RecordJSON(record))});
}

// Each pass builds a query from the stored record, sends it, waits and stores the cursor for the
// next pass. Must be called without mu_ held, as it takes the lock itself.
platform::Status SyncManager::recursivelySyncSocketData(const platform::Context& ctx, int64_t database) {
  std::shared_ptr<dgw::PersistentStream> stream;
  for (;;) {
    socket::DatabaseQuery query;
    std::string c0;
    int requestType = socket::kRequestTypeCursor;
    {
      // The lock covers only the reading of the record, so other databases can progress while this
      // one waits on the network.
      std::lock_guard lock(mu_);
      auto it = store_.find(database);
      if (it == store_.end()) return platform::Fail(fmt::format("could not find sync store for database: {}", database));
      const auto& meta = it->second;
      // Remembers the cursor this pass started from; the stop test below compares the reply with
      // it.
      c0 = meta.LastAppliedCursor.value_or("");
      query.Database = database;
      // A query carries either the parameters or the cursor, and the request type has to match the
      // choice.
      if (meta.SendSyncParams) {
        query.SyncParams = syncParamsFor(database, meta);
        requestType = socket::kRequestTypeSyncParams;
      } else {
        query.LastAppliedCursor = meta.LastAppliedCursor;
      }
    }
    query.EpochID = methods::GenerateEpochID();
    query.Version = host_->KeelsonVersion();
    auto payload = platform::json::Marshal(query);
    if (!payload) return platform::Fail(platform::Wrapf(payload.error(), "failed to marshal database query: %w"));
    auto env = host_->EncodeKSRequest(*payload, requestType);
    if (!env) return platform::Fail(platform::Wrapf(env.error(), "failed to encode keelson request: %w"));

    // Registered before the request goes out, so that a quick reply already finds its queue.
    auto waiter = host_->AddSyncWaiter(env->RequestID);
    host_->SyncLog().Trace("Syncing database via socket",
                         {platform::log::RawJSON("payload", *payload), platform::log::Int("database_id", database)});

    if (stream) {
      if (auto st = stream->SendData(ctx, dgw::Bytes(env->Envelope)); !st) {
        host_->RemoveSyncWaiter(env->RequestID, waiter);
        return platform::Fail(platform::Wrapf(st.error(), "failed to send recursive query: %w"));
      }
    } else {
      // The first request travels as the opening payload of the stream; later passes reuse that
      // stream through SendData.
      auto opened = host_->OpenSyncStream(ctx, env->Envelope, fmt::format("db {}", database));
      if (!opened) {
        host_->RemoveSyncWaiter(env->RequestID, waiter);
        return platform::Fail(platform::Wrapf(opened.error(), "failed to establish stream: %w"));
      }
      stream = *opened;
    }

    auto limited = platform::WithTimeout(ctx, kSyncReplyTimeout);
    auto reply = waiter->Pop(limited);
    // Read before Cancel, so that the flag reflects the wait itself and not the cancellation on
    // the next line.
    const bool timedOut = limited.Done();
    limited.Cancel();
    if (!reply) {
      // Must be read before the Close below, after which the queue would look closed whoever
      // closed it.
      const bool closedByOther = waiter->Closed();
      host_->RemoveSyncWaiter(env->RequestID, waiter);
      waiter->Close();
      // A reply may have slipped in between the wake-up and the close.
      reply = waiter->TryPop();
      if (!reply) {
        if (closedByOther) return platform::Fail("publish response data not received");
        // Tested before timedOut, because ending the caller's context ends the limited one too and
        // would otherwise be reported as a timeout.
        if (ctx.Done()) return platform::Fail(ctx.Err());
        if (timedOut) return platform::Fail("timeout waiting for database sync response");
        return platform::Fail("publish response data not received");
      }
    }

    auto table = socket::ParsePublishResponse(ctx, *reply);
    if (!table) return platform::Fail(platform::Wrapf(table.error(), "failed to parse table for syncing socket data: %w"));
    auto& t = **table;
    if (!t.KSHandleSyncFailure.empty()) {
      host_->SyncLog().Warn("Sync failures found", {platform::log::RawJSON("sync_failures", RowsJSON(t.KSHandleSyncFailure))});
    }
    auto rows = t.GetKSExecuteFirstBlockForSyncTransactionV4();
    if (rows.empty()) {
      host_->SyncLog().Warn("No transactions found",
                          {platform::log::Int("database_id", database), platform::log::RawJSON("payload", *payload),
                           platform::log::Str("response", reply->Payload), platform::log::RawJSON("table", TableJSON(t))});
      return platform::Ok();
    }
    // Only the first row steers the loop, while updateSyncGroupCursors applies all of them. The
    // reference stays valid because rows shares ownership.
    const auto& r = *rows.front();
    host_->SyncLog().Debug("Synced database",
                         {platform::log::RawJSON("full_block", RowJSON(r)), platform::log::RawJSON("block_response", RowJSON(r)),
                          platform::log::Int("database_id", database), platform::log::RawJSON("payload", *payload),
                          platform::log::RawJSON("response_table_fields",
                                                 platform::json::Marshal(t.NonNilFields()).value_or("[]"))});
    // The table is handed over before the cursor is stored below, so this loop does not move the
    // cursor past a block the host has not been given.
    host_->HandleSyncedTable(ctx, *table);

    // Sent "a" and got next "b": go on and send "b". If that reply again has next "b", it equals
    // c0 and the loop ends. These returns come before the record is updated below.
    if (r.NextCursor == r.CurrentCursor || r.NextCursor == c0 || r.NextCursor == kDummyCursor) return platform::Ok();
    if (r.NextCursor.empty() || !IsSocketSyncedDatabase(database)) return platform::Ok();
    {
      std::lock_guard lock(mu_);
      auto& meta = store_[database];
      meta.LastAppliedCursor = r.NextCursor;
      meta.SendSyncParams = r.SendSyncParams;
      meta.SyncChannel = r.SyncChannel;
    }
    // Called outside the lock scope because it locks mu_ itself. It also stores the sequence ID
    // and thread ranges, and a failure there ends the sync.
    if (auto st = updateSyncGroupCursors(t); !st) return st;
  }
}

// Works through the list in order and stops at the first failure; databases already handled keep
// their new cursors. The result is a null pointer when database 1 is not in the list.
platform::Result<std::shared_ptr<table::KSTable>> SyncManager::SyncDataGraphQL(const platform::Context& ctx,
                                                                               const std::vector<int64_t>& databases) {
  std::shared_ptr<table::KSTable> kept;
  for (int64_t db : databases) {
    auto meta = GetQueryMetadata(db);
    if (!meta) return platform::Fail(fmt::format("could not find sync store for database: {}", db));
    std::optional<std::string> params;
    // Unlike a socket query, this request passes the stored cursor even when parameters go with
    // it.
    if (meta->SendSyncParams) {
      std::lock_guard lock(mu_);
      params = syncParamsFor(db, *meta);
    }
    auto table = host_->MakeGraphQLKSRequest(ctx, db, meta->LastAppliedCursor, params);
    if (!table) return platform::Fail(table.error());
    if (auto st = updateSyncGroupCursors(**table); !st) return platform::Fail(st.error());
    if (db == 1) kept = *table;
  }
  return kept;
}

// Applies rows in order, so for two rows of one database the later wins. An unknown ID stops the
// run: with 1, 2, 999, 95 the first two are updated and 95 is not.
platform::Status SyncManager::SyncTransactions(
    const std::vector<std::shared_ptr<table::KSExecuteFirstBlockForSyncTransactionV4>>& rows) {
  for (const auto& row : rows) {
    {
      std::lock_guard lock(mu_);
      auto it = store_.find(row->DatabaseID);
      if (it == store_.end()) {
        return platform::Fail(fmt::format("failed to update database {} by block transaction", row->DatabaseID));
      }
      auto& m = it->second;
      m.LastAppliedCursor = row->NextCursor;
      m.SendSyncParams = row->SendSyncParams;
      m.SyncChannel = row->SyncChannel;
      m.CurrentSeqID = row->CurrentSeqID;
    }
    host_->SyncLog().Debug("Updated database by transaction...",
                         {platform::log::Str("new_cursor", row->NextCursor),
                          platform::log::Int("sync_channel", row->SyncChannel),
                          platform::log::Bool("send_sync_params", row->SendSyncParams),
                          platform::log::Int("current_seq_id", row->CurrentSeqID),
                          platform::log::Int("database_id", row->DatabaseID)});
  }
  return platform::Ok();
}

// One lock spans the batch, so readers do not see it half applied while it runs. An unknown ID
// ends it, but earlier changes remain. Cursors are left alone.
platform::Status SyncManager::UpdateDatabaseSyncParams(const std::vector<socket::QueryMetadata>& records) {
  std::lock_guard lock(mu_);
  for (const auto& r : records) {
    auto it = store_.find(r.DatabaseID);
    if (it == store_.end()) return platform::Fail(fmt::format("failed to update sync params for database: {}", r.DatabaseID));
    it->second.SendSyncParams = r.SendSyncParams;
    it->second.SyncChannel = r.SyncChannel;
  }
  return platform::Ok();
}

// An unknown group does not stop the run. For groups 1, 5, 95, all with more before, 1 and 95 are
// updated and the error names 5; with several unknown groups the last one is returned.
platform::Status SyncManager::updateThreadRanges(
    const std::vector<std::shared_ptr<table::KSUpsertSyncGroupThreadsRange>>& rows) {
  std::optional<platform::Error> last;
  for (const auto& row : rows) {
    if (!row->HasMoreBefore) continue;
    std::optional<socket::KeyStoreData> updated;
    {
      std::lock_guard lock(mu_);
      auto it = keyStore_.find(row->SyncGroup);
      if (it != keyStore_.end()) {
        it->second.HasMoreBefore = row->HasMoreBefore;
        it->second.MinLastActivityTimestampMs = row->MinLastActivityTimestampMS;
        it->second.MinThreadKey = row->MinThreadKey;
        it->second.ParentThreadKey = row->ParentThreadKey;
        updated = it->second;
      }
    }
    if (updated) {
      host_->SyncLog().Debug("Updated thread ranges",
                           {platform::log::RawJSON("key_store", platform::json::Marshal(*updated).value_or("null")),
                            platform::log::Int("database_id", row->SyncGroup)});
    } else {
      host_->SyncLog().Error("Could not find key store by database ID",
                           {platform::log::RawJSON("sync_group_data", RowJSON(*row)),
                            platform::log::Int("database_id", row->SyncGroup)});
      last = platform::Error(fmt::format("could not find keyStore by database ID {}", row->SyncGroup));
    }
  }
  if (last) return platform::Fail(*last);
  return platform::Ok();
}

// Both updates run even if the first fails, so a missing key store does not hold back the cursors.
// Two failures are joined into one error, one per line.
platform::Status SyncManager::updateSyncGroupCursors(const table::KSTable& table) {
  auto ranges = updateThreadRanges(table.KSUpsertSyncGroupThreadsRange);
  auto transactions = SyncTransactions(table.GetKSExecuteFirstBlockForSyncTransactionV4());
  if (ranges && transactions) return platform::Ok();
  if (!ranges && !transactions) {
    return platform::Fail(platform::Error::WrapAll({ranges.error(), transactions.error()}, "%w\n%w"));
  }
  return platform::Fail(!ranges ? ranges.error() : transactions.error());
}

std::optional<socket::KeyStoreData> SyncManager::getSyncGroupKeyStore(int64_t group) {
  {
    std::lock_guard lock(mu_);
    auto it = keyStore_.find(group);
    if (it != keyStore_.end()) return it->second;
  }
  host_->SyncLog().Warn("could not get sync group keystore by databaseId", {platform::log::Int("databaseId", group)});
  return std::nullopt;
}

}  // namespace parlox
