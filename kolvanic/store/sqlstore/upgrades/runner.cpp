/*
 * Brings a database to the newest schema version that an upgrade table knows and keeps a one-row
 * record of where it stands. Upgrade takes the connection's lock, makes sure the version table has
 * its present shape, reads the row, and refuses the database if its compat value is above the
 * table's latest. Otherwise it walks from the recorded version upwards, running each step found
 * and skipping gaps. A step's SQL and its new version row commit together, so after a failure or
 * cancellation the next call resumes from the last committed step.
 */
#include <string>

#include "kolvanic/store/sqlstore/upgrades/upgrades.h"
#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore::upgrades {

const platform::Error ErrUnsupportedVersion = platform::Error::Sentinel("unsupported database schema version");

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace sql = platform::sql;

// An empty arg2 means the query has no second parameter, so it is not bound. No row counts as
// false.
Result<bool> QueryBool(sql::Database& db, std::string_view query, std::string_view arg1, std::string_view arg2 = {}) {
  auto stmt = db.Prepare(query);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind(1, arg1); !st) return Fail(st.error());
  if (!arg2.empty()) {
    if (auto st = stmt->Bind(2, arg2); !st) return Fail(st.error());
  }
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  return *row && stmt->ColumnInt64(0) != 0;
}

// Creates the version table, or adds the compat column that older versions of it lack.
Status PrepareVersionTable(sql::Database& db, const std::string& vt) {
  // A missing table has no columns, so this is false both for no table and for one without compat;
  // the second query tells them apart.
  auto has_compat =
      QueryBool(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)", vt, "compat");
  if (!has_compat) return Fail(Error::Wrap(has_compat.error(), "failed to check if version table is up to date: %w"));
  if (*has_compat) return platform::Ok();
  auto exists = QueryBool(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", vt);
  if (!exists) return Fail(Error::Wrap(exists.error(), "failed to check if version table exists: %w"));
  if (!*exists) {
    if (auto st = db.Exec("CREATE TABLE " + vt + " (version INTEGER, compat INTEGER)"); !st) {
      return Fail(Error::Wrap(st.error(), "failed to create version table: %w"));
    }
  } else if (auto st = db.Exec("ALTER TABLE " + vt + " ADD COLUMN compat INTEGER"); !st) {
    return Fail(Error::Wrap(st.error(), "failed to add compat column to version table: %w"));
  }
  return platform::Ok();
}

struct Version {
  int version = 0;
  int compat = 0;
};

Result<Version> ReadVersion(sql::Database& db, const std::string& vt) {
  // The name is joined into the SQL because a table name cannot be a bound parameter; Upgrade
  // checks it first.
  auto stmt = db.Prepare("SELECT version, compat FROM " + vt + " LIMIT 1");
  if (!stmt) return Fail(Error::Wrap(stmt.error(), "failed to read database schema version: %w"));
  auto row = stmt->Step();
  if (!row) return Fail(Error::Wrap(row.error(), "failed to read database schema version: %w"));
  Version v;
  if (*row) {
    v.version = static_cast<int>(stmt->ColumnInt64(0));
    v.compat = stmt->ColumnIsNull(1) ? 0 : static_cast<int>(stmt->ColumnInt64(1));
  }
  // A missing or NULL compat means only programs that know the version itself may use the
  // database: (20, NULL) reads as compat 20. An empty table gives 0 and 0, a fresh database.
  if (v.compat == 0) v.compat = v.version;
  return v;
}

// One step in its own transaction; any failure rolls the whole step back.
Status RunStep(sql::Database& db, const std::string& vt, const Step& step) {
  auto tx = sql::Transaction::Begin(db);
  if (!tx) return Fail(tx.error());
  if (auto st = db.Exec(step.sql); !st) return st;
  // Delete then insert keeps a single row, which ReadVersion relies on with its LIMIT 1.
  if (auto st = db.Exec("DELETE FROM " + vt); !st) return st;
  auto insert = db.Prepare("INSERT INTO " + vt + " (version, compat) VALUES (?1, ?2)");
  if (!insert) return Fail(insert.error());
  if (auto st = insert->BindAll(step.to, step.compat); !st) return st;
  if (auto st = insert->Run(); !st) return st;
  return tx->Commit();
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

Status Upgrade(const platform::Context& ctx, sql::Database& db, const UpgradeTable& table,
               std::string_view version_table) {
  if (!IsIdentifier(version_table)) return Fail("invalid version table name " + std::string(version_table));
  const std::string vt(version_table);
  auto lock = db.Lock();  // no other statement of this connection interleaves with the upgrade

  if (auto st = PrepareVersionTable(db, vt); !st) return st;
  auto current = ReadVersion(db, vt);
  if (!current) return Fail(current.error());
  const int latest = table.LatestVersion();
  // Compat decides, not version: with latest 16, (17, 8) passes and the loop below has nothing to
  // run, while (17, 17) is refused.
  if (current->compat > latest) {
    return Fail(Error::Wrap(ErrUnsupportedVersion, "%w: currently on v" + std::to_string(current->version) +
                                                       " (compatible down to v" + std::to_string(current->compat) +
                                                       "), latest known: v" + std::to_string(latest)));
  }
  int version = current->version;
  while (version < latest) {
    if (ctx.Done()) return Fail(ctx.Err());
    const Step* step = table.At(version);
    // The skipped version is not recorded; the row changes only when the next step commits.
    if (step == nullptr) {  // a gap: nothing to run for this version
      ++version;
      continue;
    }
    if (auto st = RunStep(db, vt, *step); !st) {
      return Fail(Error::Wrap(st.error(), "failed to run upgrade v" + std::to_string(step->from) + "->v" +
                                              std::to_string(step->to) + ": %w"));
    }
    version = step->to;
  }
  return platform::Ok();
}

}  // namespace kolvanic::store::sqlstore::upgrades
