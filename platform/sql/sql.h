// A thin RAII layer over SQLite: one connection per Database, prepared
// statements with bound parameters, typed column reads and transactions.
//
// Every value goes into a statement as a bound parameter; SQL text given to
// Exec and Prepare is the program's own, never built from outside input.
//
// One-connection rule: a Database is one SQLite connection. Each SQLite call is
// serialised by the library, but a statement's sequence of steps is not: code
// that shares a Database between threads holds Lock() across a statement's use
// and across any group of statements that must not interleave with others.
// Transaction takes the same lock for its lifetime.
#pragma once

#include <concepts>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sql {

// SQLite's result code (extended) carried by errors of this package.
class CodeDetail : public ErrorDetail {
 public:
  explicit CodeDetail(int code) : code(code) {}
  int code;
};
// The SQLite result code of `err` (primary code in the low byte), or 0 when it has none.
int CodeOf(const Error& err);

struct OpenOptions {
  // WAL journal mode.
  bool wal = true;
  // Milliseconds a statement waits for a lock held by another connection.
  int busy_timeout_ms = 5000;
  bool foreign_keys = false;
  // Create the file when it does not exist (else fail).
  bool create = true;
  bool read_only = false;
  // Permission bits of a database file created by Open; SQLite gives its WAL
  // and shared-memory files the same bits.
  unsigned file_mode = 0600;
  // Every use of the connection, from any thread, holds Lock(): SQLite's own
  // per-call mutex is then left out (SQLITE_OPEN_NOMUTEX). Statements stepped
  // or reset without the lock race inside SQLite.
  bool caller_serialises = false;
  // Further "PRAGMA name=value" settings applied after opening, in order
  // (program constants, such as {"synchronous", "NORMAL"}).
  std::vector<std::pair<std::string, std::string>> pragmas;
};

// A value for a bound parameter.
struct Null {};
struct Blob {
  std::string_view bytes;
};
// An owned byte string (a Value that binds as a blob).
struct Bytes {
  std::string bytes;
};
using Value = std::variant<Null, int64_t, double, std::string, Bytes>;

class Database;

// Argument types whose binding refers to the argument itself (not to a
// temporary made from it), as BindAllBorrowed needs.
template <class T>
struct BindsInPlaceT
    : std::bool_constant<std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
                         std::is_same_v<T, Null> || std::is_same_v<T, Blob> || std::is_same_v<T, Bytes> ||
                         std::is_same_v<T, Value> || (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>)> {};
template <class T>
struct BindsInPlaceT<std::optional<T>> : BindsInPlaceT<T> {};
template <class T>
concept BindsInPlace = BindsInPlaceT<T>::value;

namespace detail {
// Hashes std::string and std::string_view alike, so a look-up by a view makes
// no copy. Long statement texts are hashed by their length and both ends
// only: a statement is looked up twice per use, and texts that agree there
// are still told apart by the full comparison.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    constexpr size_t kEnd = 48;
    std::hash<std::string_view> h;
    if (s.size() <= 2 * kEnd) return h(s);
    return h(s.substr(0, kEnd)) ^ (h(s.substr(s.size() - kEnd)) * 31) ^ (s.size() * 0x9E3779B97F4A7C15ull);
  }
};
// Idle compiled statements by their SQL text.
using StatementCache = std::unordered_multimap<std::string, sqlite3_stmt*, TextHash, std::equal_to<>>;
}  // namespace detail

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }

  // Parameters are numbered from 1.
  template <std::integral T>
  Status Bind(int index, T v) {
    return BindInt64(index, static_cast<int64_t>(v));
  }
  Status Bind(int index, double v);
  Status Bind(int index, std::string_view v);
  Status Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Status Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  Status Bind(int index, Blob v);
  Status Bind(int index, Null);
  Status Bind(int index, const Bytes& v) { return Bind(index, Blob{v.bytes}); }
  Status Bind(int index, const Value& v);
  // An absent value binds NULL.
  template <class T>
  Status Bind(int index, const std::optional<T>& v) {
    if (!v) return Bind(index, Null{});
    return Bind(index, *v);
  }
  // Binds each argument to parameters 1, 2, ... in order.
  template <class... A>
  Status BindAll(const A&... args) {
    [[maybe_unused]] int i = 0;  // unused when there is nothing to bind
    Status st;
    // Stops at the first failure, which is kept; successes are not copied.
    (void)([&](const A& a) {
      Status one = Bind(++i, a);
      if (one) return true;
      st = std::move(one);
      return false;
    }(args) && ...);
    return st;
  }
  Status BindValues(const std::vector<Value>& values, int first = 1);
  // Like BindAll, but text and blobs are not copied: the steps read the
  // arguments' own bytes. Only for a statement that is bound, stepped and
  // reset within one call whose arguments outlive it, and that is bound anew
  // in full, or has its bindings cleared (as a cached statement has when it
  // goes back), before it steps again.
  template <class... A>
    requires(BindsInPlace<A> && ...)
  Status BindAllBorrowed(const A&... args) {
    borrow_ = true;
    Status st = BindAll(args...);
    borrow_ = false;
    return st;
  }
  // One text bound as BindAllBorrowed binds it, under the same conditions.
  Status BindBorrowed(int index, std::string_view v) {
    borrow_ = true;
    Status st = Bind(index, v);
    borrow_ = false;
    return st;
  }
  // For a statement bound, stepped and reset within one call: BindAllBorrowed
  // where every argument type binds in place, BindAll otherwise.
  template <class... A>
  Status BindAllForThisCall(const A&... args) {
    if constexpr ((BindsInPlace<A> && ...)) {
      return BindAllBorrowed(args...);
    } else {
      return BindAll(args...);
    }
  }

  // Runs one step: true with a row to read, false when done.
  Result<bool> Step();
  // Steps to the end, for statements without result rows.
  Status Run();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void Reset();
  void ClearBindings();

  int ColumnCount() const;
  // How many parameters the statement has.
  int ParameterCount() const;
  std::string_view ColumnName(int col) const;
  bool ColumnIsNull(int col) const;
  int64_t ColumnInt64(int col) const;
  double ColumnDouble(int col) const;
  // Text of the column (a null column reads as the empty text). The view
  // stays valid until the next Step, Reset or column read of the same column.
  std::string_view ColumnView(int col) const;
  std::string ColumnText(int col) const { return std::string(ColumnView(col)); }
  std::string ColumnBlob(int col) const;
  // Nullable reads: absent for NULL.
  std::optional<int64_t> ColumnOptInt64(int col) const;
  std::optional<std::string> ColumnOptText(int col) const;
  std::optional<std::string> ColumnOptBlob(int col) const;

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt, detail::StatementCache::node_type cache_node);
  Status BindInt64(int index, int64_t v);
  Error Failure(int rc, std::string_view what) const;

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool borrow_ = false;  // text and blobs bind without a copy (inside BindAllBorrowed only)
  // Non-empty: the cache's entry of this statement, handed back (without
  // copying its text) when destroyed.
  detail::StatementCache::node_type cache_node_;
};

class Database {
 public:
  // Opens `target`: a file path, or a "file:" URI with SQLite's URI parameters.
  static Result<std::unique_ptr<Database>> Open(const std::string& target, const OpenOptions& opts = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements without parameters.
  Status Exec(std::string_view sql);
  // Compiles one statement.
  Result<Statement> Prepare(std::string_view sql);
  // Like Prepare, but keeps the compiled statement for the next call with the
  // same text; a statement in use by another caller is compiled afresh.
  Result<Statement> Cached(std::string_view sql);

  int64_t LastInsertRowID() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Whether a transaction is open (false again after SQLite rolled one back
  // on its own, as it does after some errors).
  bool InTransaction() const;

  // The connection lock (recursive): see the one-connection rule above.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }

  sqlite3* handle() const { return db_; }
  Error LastError(std::string_view what) const;

 private:
  friend class Statement;
  explicit Database(sqlite3* db) : db_(db) {}
  void Return(detail::StatementCache::node_type node);

  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::mutex cache_mu_;
  detail::StatementCache cache_;
};

// BEGIN ... COMMIT, rolled back when destroyed without Commit. Holds the
// connection lock for its lifetime.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate, kExclusive };
  static Result<Transaction> Begin(Database& db, Mode mode = Mode::kDeferred);
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();
  Status Rollback();

 private:
  Transaction(Database& db, std::unique_lock<std::recursive_mutex> lock) : db_(&db), lock_(std::move(lock)) {}
  Database* db_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool done_ = false;
};

}  // namespace platform::sql
