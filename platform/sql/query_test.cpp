/*
 * Exercises the query helpers, and the Statement and Database code below them, against a real
 * in-memory SQLite database. The fixture opens a fresh database with one table for each test; its
 * primary key supplies the failures that the transaction and savepoint tests need. Most checks go
 * through the public helpers and then read the table back, while the binding test also uses cached
 * statements directly to control when arguments die. The pure text functions are tested without a
 * database.
 */
#include "platform/sql/query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace platform::sql {
namespace {

// Each test gets its own fixture object and so its own connection and empty table; nothing carries
// over between tests.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions opts;
    // An in-memory database has no file to keep a write-ahead log beside, so the WAL switch is
    // left out.
    opts.wal = false;
    auto db = Database::Open(":memory:", opts);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    // Inserting the same k twice fails on the primary key, which is how later tests make a step
    // fail. SQLite still accepts NULL in a TEXT primary key, and the binding test stores such a
    // row.
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, b BLOB)").has_value());
  }

  // Reads with a context that carries no transaction, but on the same connection: on the thread
  // that owns an open transaction it would see uncommitted rows, and on another thread it waits
  // for the lock.
  int64_t Count() {
    auto n = QueryRow(Background(), *db_, "SELECT count(*) FROM t",
                      [](const Statement& s) -> Result<int64_t> { return s.ColumnInt64(0); });
    EXPECT_TRUE(n.has_value());
    // No table has -1 rows, so a failed read cannot pass for a real count in the caller's
    // comparison.
    return n.value_or(-1);
  }

  std::unique_ptr<Database> db_;
};

TEST(RewriteDollarParams, OnlyDollarsBeforeDigits) {
  // '$a' and "$ " have no digit after the dollar and stay. In "$$2" the first dollar is followed
  // by another dollar, so only the second changes.
  EXPECT_EQ(RewriteDollarParams("SELECT $1, $12, '$a', $ , $$2"), "SELECT ?1, ?12, '$a', $ , $?2");
  EXPECT_EQ(RewriteDollarParams("$"), "$");
  EXPECT_EQ(NumberedParams(2, 3), "$2,$3,$4");
  EXPECT_EQ(NumberedParams(1, 0), "");
}

TEST_F(QueryTest, RepeatedNumberBindsTheSameArgumentAndRowsConvert) {
  // Three arguments fill two tuples. $1 and $2 occur twice and bind once each, which gives the
  // rows ("a", 5, two bytes) and ("ax", 6, NULL).
  auto n = Exec(Background(), *db_, "INSERT INTO t (k, n, b) VALUES ($1, $2, $3), ($1 || 'x', $2 + 1, NULL)", "a",
                int64_t{5}, Blob{std::string_view("\0\1", 2)});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 2);

  struct Row {
    std::string k;
    std::optional<int64_t> n;
    std::optional<std::string> b;
  };
  auto [rows, st] = QueryAll(
      Background(), *db_, "SELECT k, n, b FROM t WHERE n >= $1 ORDER BY k",
      [](const Statement& s) -> Result<Row> { return Row{s.ColumnText(0), s.ColumnOptInt64(1), s.ColumnOptBlob(2)}; },
      0);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].k, "a");
  // The blob starts with a zero byte, so this holds only if length, not a terminator, decides
  // where the value ends, both when binding and when reading.
  EXPECT_EQ(rows[0].b, std::string("\0\1", 2));
  EXPECT_EQ(rows[1].k, "ax");
  EXPECT_EQ(rows[1].n, 6);
  // NULL must come back as no value, distinct from an empty blob.
  EXPECT_EQ(rows[1].b, std::nullopt);

  // A failing conversion stops the walk and keeps what came before.
  auto [some, failed] = QueryAll(Background(), *db_, "SELECT k FROM t ORDER BY k", [](const Statement& s) -> Result<std::string> {
    if (s.ColumnText(0) == "ax") return Fail("bad row");
    return s.ColumnText(0);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "bad row");
  // "a" sorts before "ax", so it was already converted when the second row failed.
  EXPECT_EQ(some, std::vector<std::string>{"a"});
}

// Text bound without a copy must never be read after the call that bound it:
// each case would read freed memory (AddressSanitizer reports it; otherwise
// the row shows other bytes) if that rule broke.
TEST_F(QueryTest, TextIsCopiedUnlessTheBindingEndsWithTheCall) {
  // Spelled with "?" because this is the text that Exec's "$" form has after the rewrite. The
  // cache looks statements up by that text, so Cached(kInsert) finds the statement Exec gave back.
  constexpr std::string_view kInsert = "INSERT INTO t (k, n, b) VALUES (?1, ?2, ?3)";
  struct Case {
    const char* name;
    std::function<void(Database& db)> write;
    std::vector<std::string> want;  // rows as "first byte of k × its length | n | bytes of b"
  };
  const std::vector<Case> cases = {
      {"Exec borrows its arguments and hands the statement back without them",
       [&](Database& db) {
         // At 300 bytes the strings are too long for a small-string buffer and live on the heap,
         // so their memory is really freed when the temporaries die.
         ASSERT_TRUE(Exec(Background(), db, "INSERT INTO t (k, n, b) VALUES ($1, $2, $3)", std::string(300, 'a'), 1,
                          Bytes{std::string(300, 'b')}));
         std::string reuse(300, 'z');  // likely where the freed arguments were
         auto st = db.Cached(kInsert);  // the same compiled statement, nothing bound
         // Running with nothing bound inserts NULL in all three columns; any leftover binding
         // would show up in the second expected row.
         ASSERT_TRUE(st && st->Run());
       },
       {"a300|1|300", "null|null|null"}},
      {"Bind copies, so a statement can step after its arguments are gone",
       [&](Database& db) {
         auto st = db.Cached(kInsert);
         ASSERT_TRUE(st);
         // The temporary string is destroyed at the end of this statement, well before Run reads
         // the value.
         ASSERT_TRUE(st->Bind(1, std::string(300, 'c')));
         ASSERT_TRUE(st->Bind(2, int64_t{2}));
         ASSERT_TRUE(st->Bind(3, Bytes{std::string(300, 'd')}));
         std::string reuse(300, 'z');
         ASSERT_TRUE(st->Run());
       },
       {"c300|2|300"}},
      {"BindAllBorrowed reads the caller's bytes as they are at the step",
       [&](Database& db) {
         auto st = db.Cached(kInsert);
         ASSERT_TRUE(st);
         std::string k(300, 'e');
         std::optional<std::string> none;
         ASSERT_TRUE(st->BindAllBorrowed(k, 3, none));
         // Replacing 300 bytes by 300 others needs no reallocation, so the bound pointer stays
         // valid and the step reads 'f' instead of 'e'.
         k.replace(0, k.size(), k.size(), 'f');  // the same buffer, other bytes
         ASSERT_TRUE(st->Run());
       },
       {"f300|3|null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the table so that each case sees only the rows it wrote itself.
    ASSERT_TRUE(db_->Exec("DELETE FROM t"));
    c.write(*db_);
    // Row order is insertion order here; sorting by k would put the NULL row of the first case in
    // front.
    auto [rows, st] = QueryAll(Background(), *db_, "SELECT k, n, b FROM t ORDER BY rowid",
                               [](const Statement& s) -> Result<std::string> {
                                 // Shortens a value to its first byte and length, so 300 times 'a'
                                 // becomes "a300", and keeps NULL and empty text apart.
                                 auto text = [](std::optional<std::string> v) {
                                   if (!v) return std::string("null");
                                   return v->empty() ? std::string("empty") : v->substr(0, 1) + std::to_string(v->size());
                                 };
                                 auto n = s.ColumnOptInt64(1);
                                 auto b = s.ColumnOptBlob(2);
                                 return text(s.ColumnOptText(0)) + "|" + (n ? std::to_string(*n) : "null") + "|" +
                                        (b ? std::to_string(b->size()) : "null");
                               });
    ASSERT_TRUE(st);
    EXPECT_EQ(rows, c.want);
  }
}

TEST_F(QueryTest, MissingRowIsRecognisableThroughWraps) {
  auto r = QueryRow(Background(), *db_, "SELECT n FROM t WHERE k = $1",
                    [](const Statement& s) -> Result<int64_t> { return s.ColumnInt64(0); }, "none");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNoRows));
  // The identity of the error has to survive added context, since callers test with Is and not by
  // text.
  EXPECT_TRUE(Is(Error::Wrap(r.error(), "failed to scan session: %w"), ErrNoRows));
  // A statement error is not a missing row.
  auto bad = QueryRow(Background(), *db_, "SELECT nope FROM t",
                      [](const Statement& s) -> Result<int64_t> { return s.ColumnInt64(0); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(Is(bad.error(), ErrNoRows));
}

TEST_F(QueryTest, EndedContextRunsNothing) {
  Context ctx = WithCancel(Background());
  ctx.Cancel();
  // Compile tests the context before it prepares anything, so the insert never reaches SQLite.
  auto n = Exec(ctx, *db_, "INSERT INTO t (k) VALUES ($1)", "a");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrCanceled));
  // Count uses its own live context; the cancelled one would make this read fail as well.
  EXPECT_EQ(Count(), 0);
}

TEST_F(QueryTest, TransactionsCommitRollBackAndJoin) {
  // Reduces Exec's row count to a plain Status, the type that DoTxn expects from its function.
  auto insert = [&](const Context& ctx, const char* k) -> Status {
    auto n = Exec(ctx, *db_, "INSERT INTO t (k) VALUES ($1)", k);
    if (!n) return Fail(n.error());
    return Ok();
  };
  // Commit.
  ASSERT_TRUE(DoTxn(Background(), *db_, [&](const Context& ctx) { return insert(ctx, "a"); }).has_value());
  EXPECT_EQ(Count(), 1);

  // A failing inner function rolls back the outer transaction it joined.
  auto st = DoTxn(Background(), *db_, [&](const Context& ctx) -> Status {
    EXPECT_TRUE(InTxn(ctx, *db_));
    if (auto s = insert(ctx, "b"); !s) return s;
    // The joined call has no rollback of its own. Its duplicate "a" fails, the outer function
    // returns that failure, and the one real transaction undoes "b" and "c" together, so the count
    // stays at 1.
    return DoTxn(ctx, *db_, [&](const Context& inner) -> Status {
      if (auto s = insert(inner, "c"); !s) return s;
      return insert(inner, "a");  // duplicate key
    });
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Count(), 1);
  EXPECT_FALSE(InTxn(Background(), *db_));

  // Joined transactions commit once, with the outer one.
  ASSERT_TRUE(DoTxn(Background(), *db_, [&](const Context& ctx) -> Status {
                return DoTxn(ctx, *db_, [&](const Context& inner) { return insert(inner, "d"); });
              }).has_value());
  EXPECT_EQ(Count(), 2);
}

TEST_F(QueryTest, ASavepointTakesBackOnlyItsOwnFailingStep) {
  auto insert = [&](const Context& ctx, const char* k) -> Status {
    auto n = Exec(ctx, *db_, "INSERT INTO t (k) VALUES ($1)", k);
    if (!n) return Fail(n.error());
    return Ok();
  };
  std::vector<std::string> ran;
  auto st = DoTxn(Background(), *db_, [&](const Context& ctx) -> Status {
    if (auto s = insert(ctx, "a"); !s) return s;
    // Here the duplicate key takes back only "b" and drops the queued task. The failure is checked
    // but not returned, so the outer transaction goes on.
    auto failed = InSavepoint(ctx, *db_, [&](const Context& inner) -> Status {
      AfterCommit(inner, *db_, [&] { ran.push_back("failed step"); });
      if (auto s = insert(inner, "b"); !s) return s;
      return insert(inner, "a");  // duplicate key
    });
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(InTxn(ctx, *db_));
    return InSavepoint(ctx, *db_, [&](const Context& inner) -> Status {
      AfterCommit(inner, *db_, [&] { ran.push_back("kept step"); });
      return insert(inner, "c");
    });
  });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Count(), 2);  // "a" and "c"
  // The kept task moved to the outer list at release and ran after the commit.
  EXPECT_EQ(ran, std::vector<std::string>{"kept step"});

  // Outside a transaction it is one of its own.
  ASSERT_TRUE(InSavepoint(Background(), *db_, [&](const Context& ctx) { return insert(ctx, "d"); }).has_value());
  EXPECT_EQ(Count(), 3);
  EXPECT_FALSE(InTxn(Background(), *db_));
}

TEST_F(QueryTest, AfterCommitRunsOnlyOnceTheOutermostTransactionCommits) {
  std::vector<std::string> ran;
  AfterCommit(Background(), *db_, [&] { ran.push_back("now"); });
  EXPECT_EQ(ran, std::vector<std::string>{"now"});
  ran.clear();

  auto st = DoTxn(Background(), *db_, [&](const Context& ctx) -> Status {
    // The joined call shares the outer mark, so its task goes into the same list and must still be
    // waiting when the inner call has returned.
    if (auto s = DoTxn(ctx, *db_, [&](const Context& inner) -> Status {
          AfterCommit(inner, *db_, [&] { ran.push_back("inner"); });
          return Ok();
        });
        !s) {
      return s;
    }
    EXPECT_TRUE(ran.empty()) << "ran before the outer commit";
    AfterCommit(ctx, *db_, [&] { ran.push_back("outer"); });
    return Ok();
  });
  ASSERT_TRUE(st.has_value());
  // Tasks run in the order in which they were queued.
  EXPECT_EQ(ran, (std::vector<std::string>{"inner", "outer"}));
  ran.clear();

  st = DoTxn(Background(), *db_, [&](const Context& ctx) -> Status {
    AfterCommit(ctx, *db_, [&] { ran.push_back("rolled back"); });
    return Fail("no");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(ran.empty());
}

TEST_F(QueryTest, OtherThreadsWaitForAnOpenTransaction) {
  std::atomic<bool> inside{false};
  std::thread other;
  ASSERT_TRUE(DoTxn(Background(), *db_, [&](const Context& ctx) -> Status {
                inside = true;
                // Started while this thread holds the connection lock, so Count in the new thread
                // blocks until DoTxn has ended.
                other = std::thread([&] {
                  // Runs only after the transaction ended, so it sees the committed row.
                  EXPECT_EQ(Count(), 1);
                });
                auto n = Exec(ctx, *db_, "INSERT INTO t (k) VALUES ('x')");
                if (!n) return Fail(n.error());
                return Ok();
              }).has_value());
  // Joining has to wait until here: inside the transaction it would deadlock, each thread waiting
  // for the other.
  other.join();
  EXPECT_TRUE(inside);
}

TEST(MassInsertBuilder, RepeatsTheTupleWithSharedParameters) {
  auto b = MassInsertBuilder::New(
      "INSERT INTO c (o, j, f) VALUES ($1, $2, $3) ON CONFLICT (o, j) DO UPDATE SET f=excluded.f", 1);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->RowParams(), 2);
  EXPECT_EQ(b->Build(1), "INSERT INTO c (o, j, f) VALUES ($1, $2, $3) ON CONFLICT (o, j) DO UPDATE SET f=excluded.f");
  // $1 is repeated in each tuple while the row's own pair moves on: $2 and $3, then $4 and $5,
  // then $6 and $7. The conflict clause follows once, after the last tuple.
  EXPECT_EQ(b->Build(3),
            "INSERT INTO c (o, j, f) VALUES ($1, $2, $3), ($1, $4, $5), ($1, $6, $7) ON CONFLICT (o, j) DO UPDATE SET "
            "f=excluded.f");

  const char* bad[] = {
      "INSERT INTO c (o) VALUES ($1)",                      // no per-row parameter
      "INSERT INTO c (o, j) VALUES ($1, $3)",               // out of order
      "INSERT INTO c (o, j) VALUES ($1,$2)",                // not the tuple form
      "INSERT INTO c (o, j) VALUES ($1, $2) WHERE x = $3",  // parameter after the tuple
      "INSERT INTO c (o, j) SELECT 1, 2",                   // no tuple
  };
  // With one shared parameter, a tuple needs at least two to be accepted.
  for (const char* s : bad) EXPECT_FALSE(MassInsertBuilder::New(s, 1).has_value()) << s;
}

}  // namespace
}  // namespace platform::sql
