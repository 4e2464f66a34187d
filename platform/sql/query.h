// Statements run under a cancellation context: numbered "$N" parameters,
// a recognisable "no rows" error, row iteration with a per-row conversion,
// transactions carried in the context, and the multi-row insert builder.
//
// Every helper here takes the connection lock for its statement (see the
// one-connection rule of sql.h). A transaction opened by DoTxn holds that lock
// until it ends, so the context it hands on belongs to the task that opened
// it: a statement issued with it from another thread would wait for the
// transaction to end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace platform::sql {

// "sql: no rows in result set": a single-row read found no row.
extern const Error ErrNoRows;

// Turns every "$" that is followed by a digit into "?", so that "$2" becomes
// SQLite's "?2" and one number used twice binds the same argument.
std::string RewriteDollarParams(std::string_view query);

// "$first,$first+1,…" for `count` parameters, joined by "," without spaces
// (an IN list of numbered parameters).
std::string NumberedParams(int first, int count);

// Runs `fn` inside one transaction of `db`: the context `fn` receives carries
// it, and statements issued with that context run inside it. When `ctx`
// already carries a transaction of `db`, `fn` joins it instead. The
// transaction commits when `fn` succeeds and rolls back otherwise; the
// failure of `fn` or of the commit is returned.
Status DoTxn(const Context& ctx, Database& db, const std::function<Status(const Context&)>& fn);
// Runs `fn` inside a savepoint of the transaction of `db` that `ctx` carries
// (as DoTxn when it carries none): a failing `fn` takes back only what it
// changed, with the work it left for the commit, and the transaction goes on.
Status InSavepoint(const Context& ctx, Database& db, const std::function<Status(const Context&)>& fn);
// True when `ctx` carries a transaction of `db`.
bool InTxn(const Context& ctx, const Database& db);
// Runs `fn` once the transaction of `db` that `ctx` carries has committed (on
// the committing task, with the connection lock still held); never when it
// rolls back. Without such a transaction `fn` runs at once.
void AfterCommit(const Context& ctx, const Database& db, std::function<void()> fn);

namespace detail {

// With `borrow`, text and blobs bind without a copy where the argument types
// allow it (see Statement::BindAllBorrowed for when the caller may ask).
template <bool borrow = false, class... A>
Status BindArgs(Statement& stmt, const A&... args) {
  if constexpr (sizeof...(A) == 1 && (std::is_same_v<A, std::vector<Value>> && ...)) {
    return stmt.BindValues(args...);
  } else if constexpr (borrow) {
    return stmt.BindAllForThisCall(args...);
  } else {
    return stmt.BindAll(args...);
  }
}

// Compiles `query` (after the "$N" rewrite) from the statement cache and binds `args`.
template <bool borrow = false, class... A>
Result<Statement> Compile(const Context& ctx, Database& db, std::string_view query, const A&... args) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto stmt = db.Cached(RewriteDollarParams(query));
  if (!stmt) return Fail(stmt.error());
  if (auto st = BindArgs<borrow>(*stmt, args...); !st) return Fail(st.error());
  return stmt;
}

template <class F>
using RowType = typename std::invoke_result_t<F, const Statement&>::value_type;

}  // namespace detail

// Runs a statement without result rows; gives the number of rows it changed.
// The arguments bind to $1, $2, … in order; a single std::vector<Value> binds
// its elements instead.
template <class... A>
Result<int64_t> Exec(const Context& ctx, Database& db, std::string_view query, const A&... args) {
  auto lock = db.Lock();
  // Stepped to its end and given back, bindings cleared, before the arguments
  // can go: no copy of them is needed.
  auto stmt = detail::Compile<true>(ctx, db, query, args...);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Run(); !st) return Fail(st.error());
  return db.Changes();
}

// Calls `fn` for every result row in order; stops at the first failure.
template <class F, class... A>
Status Each(const Context& ctx, Database& db, std::string_view query, F&& fn, const A&... args) {
  auto lock = db.Lock();
  auto stmt = detail::Compile(ctx, db, query, args...);
  if (!stmt) return Fail(stmt.error());
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
    if (Status st = fn(static_cast<const Statement&>(*stmt)); !st) return st;
  }
}

// Converts every result row with `conv` (a function of the row giving
// Result<T>); the first failure ends the iteration and is returned with the
// rows converted before it.
template <class F, class... A>
std::pair<std::vector<detail::RowType<F>>, Status> QueryAll(const Context& ctx, Database& db, std::string_view query,
                                                            F&& conv, const A&... args) {
  std::vector<detail::RowType<F>> out;
  Status st = Each(
      ctx, db, query,
      [&](const Statement& row) -> Status {
        auto v = conv(row);
        if (!v) return Fail(v.error());
        out.push_back(std::move(*v));
        return Ok();
      },
      args...);
  return {std::move(out), std::move(st)};
}

// Converts the first result row with `conv`; ErrNoRows when there is none.
template <class F, class... A>
Result<detail::RowType<F>> QueryRow(const Context& ctx, Database& db, std::string_view query, F&& conv,
                                    const A&... args) {
  auto lock = db.Lock();
  auto stmt = detail::Compile(ctx, db, query, args...);
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNoRows);
  return conv(static_cast<const Statement&>(*stmt));
}

// Builds multi-row INSERT statements from a statement with one VALUES tuple of
// numbered parameters "$1", "$2", … "$k" in order. The first `shared`
// parameters are bound once for all rows; the rest belong to one row. For n
// rows the tuple is repeated n times, joined by ", ", each beginning with the
// shared parameters and numbering its own on from shared+1.
class MassInsertBuilder {
 public:
  // A statement of another shape is an error.
  static Result<MassInsertBuilder> New(std::string_view statement, int shared);
  // The statement for `rows` rows (rows >= 1).
  std::string Build(size_t rows) const;
  int SharedParams() const { return shared_; }
  int RowParams() const { return per_row_; }

 private:
  std::string head_;  // up to and including "VALUES "
  std::string tail_;  // after the tuple
  int shared_ = 0;
  int per_row_ = 0;
};

}  // namespace platform::sql
