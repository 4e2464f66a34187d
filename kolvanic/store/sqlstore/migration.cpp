// Phone-number to LID migration of a peer's Signal state in the SQL store.
#include <fmt/format.h>

#include <iterator>
#include <mutex>

#include "kolvanic/store/sqlstore/internal.h"

namespace kolvanic::store::sqlstore {

namespace sql = platform::sql;
using platform::Error;
using platform::Fail;
using platform::Ok;
using internal::UserRange;

namespace {

// One table's step of the migration: copy the phone-number user's rows to the
// LID user (the stored value replacing one already there), then delete them.
// Rows are matched by the exact address range of the user and rewritten by
// swapping the user part alone: a LIKE pattern would also take other users'
// rows ("1_1:%" matches "121:0"), and a text replace over the whole address
// would touch the device number (user "1" in "1:10").
struct MigrationStep {
  const char* table;
  const char* keyColumn;
  const char* copyColumns;  // the columns copied unchanged, after the owner
  const char* conflict;     // the upsert's key columns
  const char* value;        // the column the upsert replaces
  const char* copyError;
  const char* deleteError;
};

constexpr MigrationStep kMigrationSteps[] = {
    {"kolvanic_sessions", "their_id", "session", "our_jid, their_id", "session", "failed to migrate sessions: %w",
     "failed to delete extra sessions: %w"},
    {"kolvanic_identity_keys", "their_id", "identity", "our_jid, their_id", "identity",
     "failed to migrate identity keys: %w", "failed to delete extra identity keys: %w"},
    {"kolvanic_sender_keys", "sender_id", "chat_id, sender_key", "our_jid, chat_id, sender_id", "sender_key",
     "failed to migrate sender keys: %w", "failed to delete extra sender keys: %w"},
};

std::string CopyStatement(const MigrationStep& s) {
  return fmt::format(
      "INSERT INTO {0} (our_jid, {1}, {2}) "
      "SELECT our_jid, $4 || substr({1}, length($2) + 1), {2} FROM {0} "
      "WHERE our_jid=$1 AND {1}>=$2 AND {1}<$3 "
      "ON CONFLICT ({3}) DO UPDATE SET {4}=excluded.{4}",
      s.table, s.keyColumn, s.copyColumns, s.conflict, s.value);
}

std::string DeleteStatement(const MigrationStep& s) {
  return fmt::format("DELETE FROM {0} WHERE our_jid=$1 AND {1}>=$2 AND {1}<$3", s.table, s.keyColumn);
}

}  // namespace

Status SQLStore::MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) {
  const std::string P = pn.SignalAddressUser();
  const std::string L = lid.SignalAddressUser();
  {
    // Marked before the attempt and never unmarked: a failed migration is
    // not tried again by this store.
    std::lock_guard lock(migratedMu_);
    if (!migratedPNSessionsCache_.insert(P).second) return Ok();
  }
  KOLVANIC_DB(d);
  const auto [from, to] = UserRange(P);
  int64_t moved[std::size(kMigrationSteps)] = {};
  auto st = sql::DoTxn(ctx, d, [&](const Context& tx) -> Status {
    for (size_t i = 0; i < std::size(kMigrationSteps); ++i) {
      const auto& step = kMigrationSteps[i];
      auto n = sql::Exec(tx, d, CopyStatement(step), jid_, from, to, L + ":");
      if (!n) return Fail(Error::Wrap(n.error(), step.copyError));
      moved[i] = *n;
      auto del = sql::Exec(tx, d, DeleteStatement(step), jid_, from, to);
      if (!del) return Fail(Error::Wrap(del.error(), step.deleteError));
    }
    return Ok();
  });
  if (!st) return st;
  if (moved[0] > 0 || moved[1] > 0 || moved[2] > 0) {
    container_->log().Info(fmt::format("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}",
                                       moved[0], moved[1], moved[2], P, L));
  } else {
    container_->log().Debug(fmt::format("No sessions or sender keys found to migrate from {} to {}", P, L));
  }
  return Ok();
}

}  // namespace kolvanic::store::sqlstore
