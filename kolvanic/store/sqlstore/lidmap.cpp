/*
 * Translates between phone-number and LID users, answering from two in-memory maps and falling
 * back to kolvanic_lid_map. A look-up keeps the device number of the address it was given, because
 * the table pairs users and not devices. Stores filter the pairs, write the rest in one
 * transaction and update the maps after it commits. Work on the table takes the connection lock
 * and then lidCacheLock_ for writing, while answers from memory need just a shared lock.
 */
#include "kolvanic/store/sqlstore/lidmap.h"

#include <algorithm>
#include <mutex>

#include "platform/log/context_logger.h"
#include "platform/sql/query.h"

namespace kolvanic::store::sqlstore {

namespace sql = platform::sql;
using platform::Error;
using platform::Fail;
using platform::Ok;

namespace {

constexpr std::string_view kGetLIDForPN = "SELECT lid FROM kolvanic_lid_map WHERE pn=$1";
constexpr std::string_view kGetPNForLID = "SELECT pn FROM kolvanic_lid_map WHERE lid=$1";
// The upsert below conflicts on lid alone, so a phone number's former row must go first. With L1/P
// stored, putting L2/P deletes the L1 row and then inserts L2.
constexpr std::string_view kDeleteOldMapping = "DELETE FROM kolvanic_lid_map WHERE pn=$1 AND lid<>$2";
constexpr std::string_view kPutMapping =
    "INSERT INTO kolvanic_lid_map (lid, pn) VALUES ($1, $2) "
    "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE kolvanic_lid_map.pn<>excluded.pn";

bool ValidPair(const JID& lid, const JID& pn) {
  return lid.Server == types::HiddenUserServer && pn.Server == types::DefaultUserServer;
}

Error InvalidPut(const JID& lid, const JID& pn) {
  return Error("invalid PutLIDMapping call " + lid.String() + "/" + pn.String());
}

JID Address(std::string user, uint16_t device, std::string_view server) {
  return JID{std::move(user), 0, device, 0, std::string(server)};
}

}  // namespace

Result<JID> CachedLIDMap::GetLIDForPN(const Context& ctx, const JID& pn) {
  if (pn.Server != types::DefaultUserServer) {
    return Fail("invalid GetLIDForPN call with non-PN JID " + pn.String());
  }
  return getLIDMapping(ctx, pn, types::HiddenUserServer, kGetLIDForPN, pnToLIDCache_, lidToPNCache_);
}

Result<JID> CachedLIDMap::GetPNForLID(const Context& ctx, const JID& lid) {
  if (lid.Server != types::HiddenUserServer) {
    return Fail("invalid GetPNForLID call with non-LID JID " + lid.String());
  }
  return getLIDMapping(ctx, lid, types::DefaultUserServer, kGetPNForLID, lidToPNCache_, pnToLIDCache_);
}

Result<JID> CachedLIDMap::getLIDMapping(const Context& ctx, const JID& source, std::string_view targetServer,
                                        std::string_view query, Map& forward, Map& reverse) {
  {
    std::shared_lock lock(lidCacheLock_);
    // An empty value is a hit too: the remembered absence is answered with an empty JID and no
    // query.
    if (auto it = forward.find(source.User); it != forward.end()) {
      if (it->second.empty()) return JID{};
      return Address(it->second, source.Device, targetServer);
    }
  }
  auto db = db_->Get();
  if (!db) return Fail(db.error());
  auto connection = (*db)->Lock();
  // The shared lock is gone by now, since a shared_mutex cannot be upgraded in place. Another task
  // may have filled the entry meanwhile; the query then just runs again and writes its answer over
  // it.
  std::unique_lock lock(lidCacheLock_);
  auto row = sql::QueryRow(
      ctx, **db, query, [](const sql::Statement& s) -> Result<std::string> { return s.ColumnText(0); }, source.User);
  std::string target;
  if (row) {
    target = std::move(*row);
  } else if (!platform::Is(row.error(), sql::ErrNoRows)) {
    // Returns before anything is cached, so a failed query is not remembered as an absence;
    // ErrNoRows alone leaves target empty and goes on.
    return Fail(row.error());
  }
  forward[source.User] = target;
  // Without this return an absence would also store an empty LID or phone number as a key of the
  // reverse map.
  if (target.empty()) return JID{};
  reverse[target] = source.User;
  return Address(std::move(target), source.Device, targetServer);
}

Result<std::map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(const Context& ctx, const std::vector<JID>& pns) {
  std::map<JID, JID> result;
  if (pns.empty()) return result;
  std::vector<std::string> missing;
  std::unordered_map<std::string, std::vector<JID>> missingAddresses;
  {
    std::shared_lock lock(lidCacheLock_);
    for (const auto& pn : pns) {
      if (pn.Server != types::DefaultUserServer) continue;
      if (auto it = pnToLIDCache_.find(pn.User); it != pnToLIDCache_.end() && !it->second.empty()) {
        result[pn] = Address(it->second, pn.Device, types::HiddenUserServer);
        continue;
      }
      missing.push_back(pn.User);
      // Addresses are grouped by user, since one row answers for all devices: 111:1 and 111:2 put
      // 111 in the query twice, which IN tolerates, and the single row for 111 fills both results.
      // Users without a row get no entry in the result.
      missingAddresses[pn.User].push_back(pn);
    }
  }
  if (missing.empty()) return result;

  auto db = db_->Get();
  if (!db) return Fail(db.error());
  auto connection = (*db)->Lock();
  std::unique_lock lock(lidCacheLock_);
  std::vector<sql::Value> args(missing.begin(), missing.end());
  const std::string query = "SELECT lid, pn FROM kolvanic_lid_map WHERE pn IN (" +
                            sql::NumberedParams(1, static_cast<int>(missing.size())) + ")";
  auto st = sql::Each(
      ctx, **db, query,
      [&](const sql::Statement& s) -> Status {
        std::string lid = s.ColumnText(0);
        std::string pn = s.ColumnText(1);
        pnToLIDCache_[pn] = lid;
        lidToPNCache_[lid] = pn;
        for (const auto& addr : missingAddresses[pn]) {
          result[addr] = Address(lid, addr.Device, types::HiddenUserServer);
        }
        return Ok();
      },
      args);
  if (!st) return Fail(st.error());
  return result;
}

Status CachedLIDMap::unlockedPutLIDMapping(const Context& ctx, sql::Database& db, const JID& lid, const JID& pn) {
  if (!ValidPair(lid, pn)) return Fail(InvalidPut(lid, pn));
  // Two statements make up one change, so the caller runs them inside a transaction; a failure of
  // the second must undo the delete.
  if (auto n = sql::Exec(ctx, db, kDeleteOldMapping, pn.User, lid.User); !n) return Fail(n.error());
  if (auto n = sql::Exec(ctx, db, kPutMapping, lid.User, pn.User); !n) return Fail(n.error());
  return Ok();
}

void CachedLIDMap::applyMapping(const std::string& lidUser, const std::string& pnUser) {
  std::string oldLID;
  std::string oldPN;
  // The old partners are read before the overwrite, as they name the entries that go stale. With
  // P1 and M paired, storing M/P2 finds oldPN = P1 and erases P1's entry, so the next look-up of
  // P1 asks the table.
  if (auto it = pnToLIDCache_.find(pnUser); it != pnToLIDCache_.end()) oldLID = it->second;
  if (auto it = lidToPNCache_.find(lidUser); it != lidToPNCache_.end()) oldPN = it->second;
  pnToLIDCache_[pnUser] = lidUser;
  lidToPNCache_[lidUser] = pnUser;
  // The LID belonged to another phone number, and that number still points at it.
  if (!oldPN.empty() && oldPN != pnUser) {
    if (auto it = pnToLIDCache_.find(oldPN); it != pnToLIDCache_.end() && it->second == lidUser) pnToLIDCache_.erase(it);
  }
  // The phone number had another LID, which still points back at it.
  if (!oldLID.empty() && oldLID != lidUser) {
    if (auto it = lidToPNCache_.find(oldLID); it != lidToPNCache_.end() && it->second == pnUser) lidToPNCache_.erase(it);
  }
}

Status CachedLIDMap::PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) {
  return PutManyLIDMappings(ctx, {LIDMapping{lid, pn}});
}

Status CachedLIDMap::PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) {
  // A lone invalid pair is an error, whereas a larger batch logs it and carries on with the
  // others.
  const bool single = mappings.size() == 1;
  if (single && !ValidPair(mappings[0].LID, mappings[0].PN)) return Fail(InvalidPut(mappings[0].LID, mappings[0].PN));

  auto db = db_->Get();
  if (!db) return Fail(db.error());
  auto connection = (*db)->Lock();
  std::unique_lock lock(lidCacheLock_);

  std::vector<LIDMapping> todo;
  for (const auto& m : mappings) {
    if (!ValidPair(m.LID, m.PN)) {
      if (auto log = platform::log::LoggerFrom(ctx)) {
        log->Debug("Ignoring invalid entry in PutManyLIDMappings",
                   {platform::log::Str("entry_lid", m.LID.String()), platform::log::Str("entry_pn", m.PN.String())});
      }
      continue;
    }
    if (auto it = pnToLIDCache_.find(m.PN.User); it != pnToLIDCache_.end() && it->second == m.LID.User) continue;
    if (std::find(todo.begin(), todo.end(), m) != todo.end()) continue;
    todo.push_back(m);
  }
  if (todo.empty()) return Ok();

  // The maps follow the table only once the pairs are committed: a rollback
  // (of this transaction, or of an outer one this joins) leaves them as they were.
  const bool joined = sql::InTxn(ctx, **db);
  auto st = sql::DoTxn(ctx, **db, [&](const Context& tx) -> Status {
    for (const auto& m : todo) {
      if (auto s = unlockedPutLIDMapping(tx, **db, m.LID, m.PN); !s) return s;
    }
    if (joined) {
      // Runs when the outer transaction commits, holding the connection lock.
      sql::AfterCommit(tx, **db, [this, todo] {
        // The lock taken by PutManyLIDMappings has been released by then, so it is taken again.
        // The list is captured by copy for the same reason, and this map must outlive the outer
        // transaction.
        std::unique_lock later(lidCacheLock_);
        for (const auto& m : todo) applyMapping(m.LID.User, m.PN.User);
      });
    }
    return Ok();
  });
  if (!st) return st;
  if (!joined) {
    for (const auto& m : todo) applyMapping(m.LID.User, m.PN.User);
  }
  return Ok();
}

}  // namespace kolvanic::store::sqlstore
