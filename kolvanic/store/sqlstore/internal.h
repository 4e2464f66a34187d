// Helpers shared by the SQL store's sources.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "kolvanic/store/sqlstore/container.h"
#include "kolvanic/store/sqlstore/sqlstore.h"
#include "platform/sql/query.h"

// Binds `name` to the open database of this store, or returns its error.
#define KOLVANIC_DB(name)                     \
  auto name##_ = db();                        \
  if (!name##_) return Fail(name##_.error()); \
  platform::sql::Database& name = **name##_

namespace kolvanic::store::sqlstore::internal {

inline platform::Status Done(const platform::Result<int64_t>& n) {
  if (!n) return platform::Fail(n.error());
  return platform::Ok();
}

// Every device of `user` ("user:0", "user:5", …) and no other user's: the
// address texts from "user:" up to, not including, "user;" (';' follows ':').
// An exact range rather than a LIKE pattern, in which a user part such as
// "123_1" would match other users.
inline std::pair<std::string, std::string> UserRange(const std::string& user) { return {user + ":", user + ";"}; }

inline int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Time FromUnixSeconds(int64_t s) { return Time(std::chrono::seconds(s)); }
inline Time FromUnixMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

}  // namespace kolvanic::store::sqlstore::internal
