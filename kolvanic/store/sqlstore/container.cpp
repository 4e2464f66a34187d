#include "kolvanic/store/sqlstore/container.h"

#include <stdexcept>

#include "kolvanic/store/sqlstore/upgrades/upgrades.h"
#include "platform/base/strings.h"
#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore {

const platform::Error ErrForeignKeysDisabled = platform::Error::Sentinel("foreign keys are not enabled");

Dialect ParseDialect(std::string_view name) {
  const std::string lower = platform::ToLowerASCII(name);
  if (lower.starts_with("sqlite") || lower == "litestream") return Dialect::kSQLite;
  if (lower.starts_with("postgres") || lower == "pgx") return Dialect::kPostgres;
  throw std::invalid_argument("unknown dialect '" + std::string(name) + "'");
}

std::shared_ptr<Container> Container::NewWithDB(std::shared_ptr<platform::sql::Database> db, std::string_view dialect,
                                                platform::log::Logger log) {
  return std::make_shared<Container>(Key(), std::move(db), ParseDialect(dialect), std::move(log));
}

platform::Status Container::Upgrade(const platform::Context& ctx) {
  if (!db_) return platform::Fail("database is closed");
  if (dialect_ == Dialect::kSQLite) {
    auto lock = db_->Lock();
    auto stmt = db_->Prepare("PRAGMA foreign_keys");
    platform::Result<bool> row = stmt ? stmt->Step() : platform::Result<bool>(platform::Fail(stmt.error()));
    if (row && !*row) row = platform::Fail("no rows in result set");
    if (!row) {
      return platform::Fail(platform::Error::Wrap(row.error(), "failed to check if foreign keys are enabled: %w"));
    }
    if (stmt->ColumnInt64(0) == 0) return platform::Fail(ErrForeignKeysDisabled);
  }
  return upgrades::Upgrade(ctx, *db_, upgrades::Table(), kVersionTable);
}

platform::Status Container::Close() {
  db_.reset();
  return platform::Ok();
}

}  // namespace kolvanic::store::sqlstore
