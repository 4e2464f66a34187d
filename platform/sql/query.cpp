/*
 * Decides, from marks kept in a Context, whether work on a database joins a transaction, opens one
 * or nests in a savepoint, and builds numbered parameter text. DoTxn, when it opens a transaction,
 * and InSavepoint hand fn a context with a new TxnMark; FindTxn walks those marks, so InTxn and
 * AfterCommit see the innermost level for their database. Tasks from AfterCommit wait in that
 * mark's list, move to the enclosing list when a savepoint is released, and run after COMMIT.
 * MassInsertBuilder checks a statement once in New, and Build then repeats its tuple.
 */
#include "platform/sql/query.h"

#include <cctype>
#include <memory>

namespace platform::sql {

const Error ErrNoRows = Error::Sentinel("sql: no rows in result set");

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The transactions a context carries, newest first.
struct TxnMark {
  const Database* db;
  std::shared_ptr<const TxnMark> outer;
  // Work waiting for the commit; touched only by the task that owns the transaction.
  std::shared_ptr<std::vector<std::function<void()>>> after;
};
const ContextKey<const TxnMark> kTxnKey;

// Databases are matched by address: with a transaction on B opened inside one on A, a search for A
// steps past B's mark. The returned pointer is good only while hold keeps its mark alive; on a
// miss hold ends up null.
const TxnMark* FindTxn(const Context& ctx, const Database& db, std::shared_ptr<const TxnMark>& hold) {
  for (hold = ctx.Value(kTxnKey); hold; hold = hold->outer) {
    if (hold->db == &db) return hold.get();
  }
  return nullptr;
}
}  // namespace

std::string RewriteDollarParams(std::string_view query) {
  std::string out(query);
  // Testing i + 1 < size keeps the look-ahead in range and, on an empty string, avoids the wrap of
  // size() - 1.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && IsDigit(out[i + 1])) out[i] = '?';
  }
  return out;
}

std::string NumberedParams(int first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '$';
    out += std::to_string(first + i);
  }
  return out;
}

bool InTxn(const Context& ctx, const Database& db) {
  std::shared_ptr<const TxnMark> hold;
  return FindTxn(ctx, db, hold) != nullptr;
}

void AfterCommit(const Context& ctx, const Database& db, std::function<void()> fn) {
  std::shared_ptr<const TxnMark> hold;
  if (const TxnMark* m = FindTxn(ctx, db, hold)) {
    // The mark is const but the list it points to is not. Inside a savepoint this is the
    // savepoint's own list.
    m->after->push_back(std::move(fn));
    return;
  }
  fn();
}

Status DoTxn(const Context& ctx, Database& db, const std::function<Status(const Context&)>& fn) {
  if (InTxn(ctx, db)) return fn(ctx);
  if (ctx.Done()) return Fail(ctx.Err());
  auto tx = Transaction::Begin(db);
  if (!tx) return Fail(tx.error());
  auto after = std::make_shared<std::vector<std::function<void()>>>();
  auto mark = std::make_shared<const TxnMark>(TxnMark{&db, ctx.Value(kTxnKey), after});
  Status st = fn(WithValue(ctx, kTxnKey, std::move(mark)));
  if (!st) return st;  // the transaction rolls back when it goes
  if (auto c = tx->Commit(); !c) return c;
  // tx is still alive here and holds the connection lock, so other threads stay out until these
  // tasks are done.
  for (auto& f : *after) f();
  return Ok();
}

Status InSavepoint(const Context& ctx, Database& db, const std::function<Status(const Context&)>& fn) {
  std::shared_ptr<const TxnMark> hold;
  const TxnMark* outer = FindTxn(ctx, db, hold);
  if (!outer) return DoTxn(ctx, db, fn);
  if (ctx.Done()) return Fail(ctx.Err());
  auto lock = db.Lock();
  // One name serves every depth: a release or rollback names the innermost.
  if (auto st = db.Exec("SAVEPOINT step"); !st) return st;
  auto after = std::make_shared<std::vector<std::function<void()>>>();
  auto mark = std::make_shared<const TxnMark>(TxnMark{&db, ctx.Value(kTxnKey), after});
  Status st = fn(WithValue(ctx, kTxnKey, std::move(mark)));
  if (!st) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it removes
    // it, so that "step" names the enclosing level again.
    IgnoreError(db.Exec("ROLLBACK TO step"), "the step's failure is what is reported");
    IgnoreError(db.Exec("RELEASE step"), "the step's failure is what is reported");
    return st;
  }
  if (auto released = db.Exec("RELEASE step"); !released) return released;
  for (auto& f : *after) outer->after->push_back(std::move(f));
  return Ok();
}

Result<MassInsertBuilder> MassInsertBuilder::New(std::string_view statement, int shared) {
  const std::string text(statement);
  const auto values = text.find("VALUES (");
  if (values == std::string::npos || text.find("VALUES (", values + 1) != std::string::npos) {
    return Fail("mass insert statement needs exactly one VALUES tuple: " + text);
  }
  // The parenthesis sits at offset 7 of "VALUES (", so open is its index.
  const auto open = values + 7;
  const auto close = text.find(')', open);
  if (close == std::string::npos) return Fail("mass insert statement has an unclosed tuple: " + text);
  // The tuple must be "$1, $2, …, $k".
  int count = 0;
  size_t i = open + 1;
  while (i < close) {
    if (count > 0) {
      if (text.compare(i, 2, ", ") != 0) return Fail("mass insert tuple must be \"$1, $2, ...\": " + text);
      i += 2;
    }
    const std::string want = "$" + std::to_string(count + 1);
    // The digit check rejects "$12" where "$1" is wanted; comparing the prefix alone would accept
    // it.
    if (text.compare(i, want.size(), want) != 0 || (i + want.size() < close && IsDigit(text[i + want.size()]))) {
      return Fail("mass insert tuple must be \"$1, $2, ...\": " + text);
    }
    i += want.size();
    ++count;
  }
  if (shared < 0 || count <= shared) return Fail("mass insert tuple has no per-row parameters: " + text);
  // The rest of the statement may only use the shared parameters.
  for (size_t j = close; j + 1 < text.size(); ++j) {
    if (text[j] == '$' && IsDigit(text[j + 1])) return Fail("mass insert statement uses a parameter after its tuple: " + text);
  }
  MassInsertBuilder b;
  b.head_ = text.substr(0, open);
  b.tail_ = text.substr(close + 1);
  b.shared_ = shared;
  b.per_row_ = count - shared;
  return b;
}

std::string MassInsertBuilder::Build(size_t rows) const {
  std::string out = head_;
  // Per-row numbers run on across rows. With one shared and two per-row parameters, three rows use
  // $1 and then $2 to $7, so the caller binds shared + rows * per-row arguments in that order.
  int next = shared_ + 1;
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    out += '(';
    for (int p = 0; p < shared_ + per_row_; ++p) {
      if (p > 0) out += ", ";
      out += '$';
      out += std::to_string(p < shared_ ? p + 1 : next++);
    }
    out += ')';
  }
  out += tail_;
  return out;
}

}  // namespace platform::sql
