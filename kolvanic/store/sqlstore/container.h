// The key store container: wraps the open key store database (e2ee.db),
// brings its schema up to date, and (later) loads and saves device records.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/log/log.h"

namespace platform::sql {
class Database;
}

namespace kolvanic::store::sqlstore {

// "foreign keys are not enabled": Upgrade refuses a SQLite connection without them.
extern const platform::Error ErrForeignKeysDisabled;

enum class Dialect { kSQLite, kPostgres };

// The dialect of a driver name, matched without regard to case: "sqlite…" or
// "litestream" is SQLite, "postgres…" or "pgx" PostgreSQL. Any other name is a
// bug of the caller and throws std::invalid_argument ("unknown dialect '<name>'").
Dialect ParseDialect(std::string_view name);

// Name of the table that records the schema version.
inline constexpr std::string_view kVersionTable = "kolvanic_version";

class Container {
 public:
  // Wraps `db`; no statement runs here. A default logger discards everything.
  static std::shared_ptr<Container> NewWithDB(std::shared_ptr<platform::sql::Database> db, std::string_view dialect,
                                              platform::log::Logger log = platform::log::Logger::Discard());

  // Checks that foreign keys are on (SQLite) and runs the schema upgrade.
  platform::Status Upgrade(const platform::Context& ctx);

  // Lets go of the database handle; a no-op when there is none.
  platform::Status Close();

  struct Key {  // lets only NewWithDB construct
   private:
    friend class Container;
    Key() = default;
  };
  Container(Key, std::shared_ptr<platform::sql::Database> db, Dialect dialect, platform::log::Logger log)
      : db_(std::move(db)), dialect_(dialect), log_(std::move(log)) {}

  Dialect dialect() const { return dialect_; }
  const platform::log::Logger& log() const { return log_; }
  // The database handle; null after Close.
  const std::shared_ptr<platform::sql::Database>& db() const { return db_; }

 private:
  std::shared_ptr<platform::sql::Database> db_;
  const Dialect dialect_;
  const platform::log::Logger log_;
};

}  // namespace kolvanic::store::sqlstore
