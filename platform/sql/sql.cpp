/*
 * Wraps a SQLite connection, its prepared statements and its transactions, and turns SQLite result
 * codes into Error values that CodeOf can read back. Database::Open configures the connection;
 * Cached lends out compiled statements by taking their entry out of the cache, and the Statement's
 * destructor resets them and hands the entry back. A Transaction holds the connection lock from
 * before BEGIN until it is destroyed, and rolls back if it was not finished. Statements keep a
 * pointer to their Database, so they must be gone before it is.
 */
#include "platform/sql/sql.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

namespace platform::sql {

namespace {

Error CodeError(int code, std::string text) {
  return Error::WithDetail(std::move(text), std::make_shared<CodeDetail>(code));
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Pragma values are program constants; refuse anything that could end the statement.
bool IsPragmaValue(std::string_view s) {
  // The minus sign admits values such as -2000 and the dot admits decimals. A space, quote or
  // semicolon refuses the whole value, as does an empty one.
  if (s.empty()) return false;
  for (char c : s) {
    if (!(c == '_' || c == '-' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

// Creates the database file with `mode` when it does not exist yet, so that
// SQLite (which copies the file's bits to its WAL and shared-memory files)
// never makes it wider.
Status CreateFile(const std::string& path, unsigned mode) {
  // O_EXCL makes creation and the existence test one step. If the file is already there, it is
  // left as it is, mode included, and that counts as success.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return Fail("unable to open database file");
  }
  ::close(fd);
  return Ok();
}

}  // namespace

int CodeOf(const Error& err) {
  // An error without a SQLite code gives 0, the value of SQLITE_OK, so 0 here does not mean that
  // nothing failed.
  if (auto* d = As<CodeDetail>(err)) return d->code;
  return 0;
}

// ---- Statement ----

Statement::Statement(Database* db, sqlite3_stmt* stmt, detail::StatementCache::node_type cache_node)
    : db_(db), stmt_(stmt), cache_node_(std::move(cache_node)) {}

// A cached statement is reset and stripped of its bindings before Return, because from then on
// another caller may take it. The reset also ends a read left halfway, and clearing drops pointers
// to borrowed arguments. A moved-from object has a null stmt_ and does nothing.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (!cache_node_.empty()) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    db_->Return(std::move(cache_node_));
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)), cache_node_(std::move(o.cache_node_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    Statement old(std::move(*this));  // gives the current statement back when it goes
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_node_ = std::move(o.cache_node_);
  }
  return *this;
}

// The message comes from the connection, which keeps only the latest one, so this must be called
// before anything else runs on it.
Error Statement::Failure(int rc, std::string_view what) const {
  std::string text = db_ != nullptr ? sqlite3_errmsg(db_->handle()) : sqlite3_errstr(rc);
  if (!what.empty()) text = std::string(what) + ": " + text;
  return CodeError(rc, std::move(text));
}

Status Statement::BindInt64(int index, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return Fail(Failure(rc, "bind"));
  return Ok();
}

Status Statement::Bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) return Fail(Failure(rc, "bind"));
  return Ok();
}

Status Statement::Bind(int index, std::string_view v) {
  // A null pointer would bind SQL NULL, so an empty view without data points at "" and binds empty
  // text. SQLITE_TRANSIENT makes SQLite copy the bytes at once; with SQLITE_STATIC they must stay
  // in place until the statement is stepped and reset or rebound.
  int rc = sqlite3_bind_text64(stmt_, index, v.data() != nullptr ? v.data() : "", v.size(),
                               borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(Failure(rc, "bind"));
  return Ok();
}

Status Statement::Bind(int index, Blob v) {
  // As with text, a non-null pointer keeps an empty blob from turning into NULL.
  int rc = sqlite3_bind_blob64(stmt_, index, v.bytes.data() != nullptr ? v.bytes.data() : "", v.bytes.size(),
                               borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Fail(Failure(rc, "bind"));
  return Ok();
}

Status Statement::Bind(int index, Null) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Fail(Failure(rc, "bind"));
  return Ok();
}

Status Statement::Bind(int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return BindInt64(index, x);
        } else {
          return Bind(index, x);
        }
      },
      v);
}

Status Statement::BindValues(const std::vector<Value>& values, int first) {
  // SQLite counts parameters from 1: with first = 1, three values go to 1, 2 and 3. On a failure
  // the earlier values stay bound.
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto st = Bind(first + static_cast<int>(i), values[i]); !st) return st;
  }
  return Ok();
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(Failure(rc, ""));
}

// Steps past any result rows and discards them, since the statement has finished only when SQLite
// reports SQLITE_DONE.
Status Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
  }
}

void Statement::Reset() { sqlite3_reset(stmt_); }
void Statement::ClearBindings() { sqlite3_clear_bindings(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

std::string_view Statement::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? std::string_view(n) : std::string_view();
}

bool Statement::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
// NULL reads as 0 here; ColumnOptInt64 keeps the two apart.
int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }

// The text is fetched before its size, because fetching may convert the value and change its byte
// count. The view points into SQLite's memory and ends with the next step or reset, or with a
// conversion of the same column.
std::string_view Statement::ColumnView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::ColumnBlob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  // SQLite gives a null pointer for NULL and for a zero-length blob alike; both become an empty
  // string.
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Statement::ColumnOptInt64(int col) const {
  if (ColumnIsNull(col)) return std::nullopt;
  return ColumnInt64(col);
}

std::optional<std::string> Statement::ColumnOptText(int col) const {
  if (ColumnIsNull(col)) return std::nullopt;
  return ColumnText(col);
}

std::optional<std::string> Statement::ColumnOptBlob(int col) const {
  // The type is asked before the value is read, as reading may convert it. This test also
  // separates NULL from an empty blob, which ColumnBlob alone cannot.
  if (ColumnIsNull(col)) return std::nullopt;
  return ColumnBlob(col);
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::Open(const std::string& target, const OpenOptions& opts) {
  bool uri = target.starts_with("file:");
  // ":memory:" and the empty name stand for databases without a file of their own at that path,
  // and a "file:" URI is left for SQLite to parse, so none of them is created here.
  if (!uri && opts.create && !opts.read_only && target != ":memory:" && !target.empty()) {
    if (auto st = CreateFile(target, opts.file_mode); !st) return Fail(CodeError(SQLITE_CANTOPEN, st.error().Text()));
  }
  int flags = SQLITE_OPEN_URI | (opts.caller_serialises ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX);
  if (opts.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opts.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // A failed open can still leave a handle that has to be closed; closing a null one does
    // nothing.
    sqlite3_close_v2(raw);
    return Fail(CodeError(rc, std::move(text)));
  }
  // Owned from here on, so each early return below closes the connection.
  std::unique_ptr<Database> db(new Database(raw));
  // From now on failures carry the detailed code: a duplicate primary key gives 1555 (19 + 6 *
  // 256) rather than plain 19.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, opts.busy_timeout_ms);
  if (opts.wal && !opts.read_only) {
    if (auto st = db->Exec("PRAGMA journal_mode=WAL"); !st) return Fail(st.error());
  }
  if (opts.foreign_keys) {
    if (auto st = db->Exec("PRAGMA foreign_keys=ON"); !st) return Fail(st.error());
  }
  for (const auto& [name, value] : opts.pragmas) {
    if (!IsIdentifier(name) || !IsPragmaValue(value)) return Fail("invalid pragma " + name);
    if (auto st = db->Exec("PRAGMA " + name + "=" + value); !st) return Fail(st.error());
  }
  return db;
}

Database::~Database() {
  // The cache holds only idle statements; one in use has taken its entry with it.
  for (auto& [key, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

Error Database::LastError(std::string_view what) const {
  std::string text = sqlite3_errmsg(db_);
  if (!what.empty()) text = std::string(what) + ": " + text;
  return CodeError(sqlite3_extended_errcode(db_), std::move(text));
}

Status Database::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise. It runs all statements
  // in the text up to the first failure.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string err = msg != nullptr ? msg : sqlite3_errstr(rc);
    // The message is allocated by SQLite and must be freed by it, after it has been copied into
    // err.
    sqlite3_free(msg);
    return Fail(CodeError(rc, std::move(err)));
  }
  return Ok();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(LastError(""));
  }
  // Text that is empty or only a comment compiles without an error but yields no statement.
  if (stmt == nullptr) return Fail(CodeError(SQLITE_MISUSE, "empty statement"));
  // The empty cache entry tells the destructor to finalize the statement instead of returning it.
  return Statement(this, stmt, {});
}

// The mutex guards only the map, not the compiling. A second request for the same text while the
// first statement is in use finds no entry and compiles another; both go into the cache when
// returned.
Result<Statement> Database::Cached(std::string_view sql) {
  {
    std::lock_guard g(cache_mu_);
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      sqlite3_stmt* stmt = it->second;
      return Statement(this, stmt, cache_.extract(it));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(LastError(""));
  }
  if (stmt == nullptr) return Fail(CodeError(SQLITE_MISUSE, "empty statement"));
  // The entry is made now and kept by the statement while in use.
  std::lock_guard g(cache_mu_);
  // Building the entry now, key included, leaves Return with only a finished node to insert.
  auto entry = cache_.extract(cache_.emplace(std::string(sql), stmt));
  return Statement(this, stmt, std::move(entry));
}

void Database::Return(detail::StatementCache::node_type node) {
  std::lock_guard g(cache_mu_);
  cache_.insert(std::move(node));
}

int64_t Database::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
// Counts the rows of the latest INSERT, UPDATE or DELETE on the connection, so read it under the
// same lock as that statement.
int64_t Database::Changes() const { return sqlite3_changes64(db_); }
// Asks SQLite itself, so it also notices a transaction started by plain SQL and not through
// Transaction.
bool Database::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Database& db, Mode mode) {
  // Taken before BEGIN and moved into the Transaction, so no other thread that honours the lock
  // can slip a statement in between. If BEGIN fails, it is released on return.
  auto lock = db.Lock();
  const char* sql = mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : mode == Mode::kExclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  if (auto st = db.Exec(sql); !st) return Fail(st.error());
  return Transaction(db, std::move(lock));
}

Transaction::Transaction(Transaction&& o) noexcept
    : db_(o.db_), lock_(std::move(o.lock_)), done_(std::exchange(o.done_, true)) {}

Transaction::~Transaction() {
  // A moved-from object counts as done, so only the new owner rolls back. lock_ is released after
  // this body, which keeps the ROLLBACK under the lock.
  if (!done_) {
    IgnoreError(db_->Exec("ROLLBACK"), "a destructor cannot report; SQLite rolls back what is left when it closes");
  }
}

Status Transaction::Commit() {
  if (done_) return Fail("transaction already finished");
  if (auto st = db_->Exec("COMMIT"); !st) return st;
  // Set only after success: when COMMIT fails, the destructor still rolls back. The lock stays
  // held until the object goes.
  done_ = true;
  return Ok();
}

Status Transaction::Rollback() {
  if (done_) return Fail("transaction already finished");
  // Set before the statement runs, so a failing ROLLBACK is reported here and not tried again by
  // the destructor.
  done_ = true;
  return db_->Exec("ROLLBACK");
}

}  // namespace platform::sql
