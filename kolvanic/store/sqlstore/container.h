// The key store container: wraps the open key store database (e2ee.db),
// brings its schema up to date, and loads, creates, saves and deletes device
// records (kolvanic_device). Every record it loads or saves is bound to a
// per-device SQLStore and to the container's one LID map.
#pragma once

#include <memory>
#include <string_view>

#include "kolvanic/store/device.h"
#include "kolvanic/store/sqlstore/lidmap.h"
#include "kolvanic/store/sqlstore/shared_db.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/log/log.h"

namespace kolvanic::store::sqlstore {

class SQLStore;

enum class Dialect { kSQLite, kPostgres };

// The dialect of a driver name, matched without regard to case: "sqlite…" or
// "litestream" is SQLite, "postgres…" or "pgx" PostgreSQL. Any other name is a
// bug of the caller and throws std::invalid_argument ("unknown dialect '<name>'").
Dialect ParseDialect(std::string_view name);

// Name of the table that records the schema version.
inline constexpr std::string_view kVersionTable = "kolvanic_version";

class Container final : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Wraps `db`; no statement runs here. A default logger discards everything.
  static std::shared_ptr<Container> NewWithDB(std::shared_ptr<platform::sql::Database> db, std::string_view dialect,
                                              platform::log::Logger log = platform::log::Logger::Discard());

  // Checks that foreign keys are on (SQLite) and runs the schema upgrade.
  platform::Status Upgrade(const platform::Context& ctx);

  // Closes the database handle shared with the LID map and every SQL store
  // of this container; a no-op when it is already closed.
  platform::Status Close();

  // The stored device with this JID, bound; null (and no error) when there is none.
  platform::Result<std::shared_ptr<Device>> GetDevice(const platform::Context& ctx, const types::JID& jid);
  // A new, unsaved and unbound record with fresh keys.
  std::shared_ptr<Device> NewDevice();
  // Inserts the record, or updates the names, LID, LID migration time and
  // companion nonce of a stored one; binds the record when it is not yet bound.
  platform::Status PutDevice(const platform::Context& ctx, Device& device) override;
  // Deletes the row; the schema deletes the device's per-device rows with it.
  platform::Status DeleteDevice(const platform::Context& ctx, Device& device) override;
  std::shared_ptr<SQLStore> NewSQLStore(const types::JID& jid);

  const std::shared_ptr<CachedLIDMap>& LIDMap() const { return lidMap_; }
  const std::shared_ptr<SharedDB>& shared() const { return db_; }

  struct Key {  // lets only NewWithDB construct
   private:
    friend class Container;
    Key() = default;
  };
  Container(Key, std::shared_ptr<platform::sql::Database> db, Dialect dialect, platform::log::Logger log);

  Dialect dialect() const { return dialect_; }
  const platform::log::Logger& log() const { return log_; }
  // The database handle; null after Close.
  std::shared_ptr<platform::sql::Database> db() const { return db_->Peek(); }

 private:
  void initializeDevice(Device& device, const types::JID& jid);

  const std::shared_ptr<SharedDB> db_;
  const Dialect dialect_;
  const platform::log::Logger log_;
  const util::log::LoggerPtr deviceLog_;
  const std::shared_ptr<CachedLIDMap> lidMap_;
};

}  // namespace kolvanic::store::sqlstore
