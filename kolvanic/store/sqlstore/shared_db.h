// The key store's database handle, shared by the container, its LID map and
// every per-device SQL store. Close lets go of it for all of them at once:
// the connection closes when the last statement in flight is done with it.
#pragma once

#include <memory>
#include <mutex>

#include "kolvanic/store/sqlstore/errors.h"
#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore {

class SharedDB {
 public:
  explicit SharedDB(std::shared_ptr<platform::sql::Database> db) : db_(std::move(db)) {}

  // The open handle, or ErrDatabaseClosed.
  platform::Result<std::shared_ptr<platform::sql::Database>> Get() const {
    std::lock_guard lock(mu_);
    if (!db_) return platform::Fail(ErrDatabaseClosed);
    return db_;
  }
  std::shared_ptr<platform::sql::Database> Peek() const {
    std::lock_guard lock(mu_);
    return db_;
  }
  void Close() {
    std::shared_ptr<platform::sql::Database> last;
    std::lock_guard lock(mu_);
    last.swap(db_);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::sql::Database> db_;  // guarded by mu_
};

}  // namespace kolvanic::store::sqlstore
