/*
 * Exercises the SQLite layer against real database files rather than mocks. The fixture makes a
 * fresh temporary directory before each test and removes it afterwards, so no state passes between
 * tests through the files. MustOpen records a failed open and returns null, which is why tests
 * assert the pointer before using it. QueryOne then reads settings and data back through a
 * statement of its own, independent of the calls being checked.
 */
#include "platform/sql/sql.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace platform::sql {
namespace {

namespace fs = std::filesystem;

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer it is given, so the template must be a writable
    // string, and dir_ can be set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "sqltest-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body has returned, when the databases and statements held in its local
  // variables are already closed.
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  std::unique_ptr<Database> MustOpen(const std::string& target, const OpenOptions& opts = {}) {
    auto db = Database::Open(target, opts);
    // An ASSERT_ macro returns void and cannot be used in a function with a result. The null
    // returned below lets the caller's own ASSERT_TRUE stop the test.
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Text());
    return db ? std::move(*db) : nullptr;
  }

  fs::path dir_;
};

// Permission bits only, without the file type. A failed stat gives 0, which cannot pass for the
// expected 0600.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// First column of the first row as text; SQLite converts numbers, so a timeout of 5000 reads as
// "5000". The SQL must yield at least one row. The result is an owned string because the statement
// ends with this function.
std::string QueryOne(Database& db, std::string_view sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value());
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row);
  return st->ColumnText(0);
}

// Under a umask of 022 a file created with 0666 would come out as 0644, so finding 0600 shows that
// the mode was set on purpose by Open.
TEST_F(SqlTest, OpenMakesPrivateWalFilesWithBusyTimeout) {
  ::umask(022);
  std::string path = Path("a.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"));
  EXPECT_EQ(QueryOne(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryOne(*db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(QueryOne(*db, "PRAGMA foreign_keys"), "0");
  // The -wal and -shm files are looked at while db is still open: SQLite normally removes them
  // when the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(fs::exists(path + suffix)) << suffix;
    EXPECT_EQ(ModeOf(path + suffix), 0600u) << suffix;
  }
}

TEST_F(SqlTest, BindsAndReadsEveryType) {
  auto db = MustOpen(Path("b.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)"));
  // The length is explicit because of the NUL inside: 3 letters, 2 bytes for the accented one, a
  // space, the NUL, a space and 3 letters make 11. Without it the string would end after 6 bytes.
  const std::string text("caf\xC3\xA9 \0 end", 11);
  const std::string blob("\x00\x01\xFF", 3);
  auto ins = db->Prepare("INSERT INTO t (i, d, s, b, n) VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->BindAll(INT64_MIN, 2.5, text, Blob{blob}, Null{}));
  ASSERT_TRUE(ins->Run());
  EXPECT_EQ(db->LastInsertRowID(), 1);
  EXPECT_EQ(db->Changes(), 1);
  // SQLite refuses new bindings on a statement that has been stepped and not reset since.
  ins->Reset();
  ASSERT_TRUE(ins->BindValues({Value(int64_t{7}), Value(0.0), Value(std::string("x")), Value(Null{}), Value(Null{})}));
  ASSERT_TRUE(ins->Run());
  EXPECT_EQ(db->LastInsertRowID(), 2);

  auto sel = db->Prepare("SELECT i, d, s, b, n FROM t WHERE id = ?");
  ASSERT_TRUE(sel && sel->Bind(1, 1));
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->ColumnCount(), 5);
  EXPECT_EQ(sel->ColumnName(2), "s");
  EXPECT_EQ(sel->ColumnInt64(0), INT64_MIN);
  EXPECT_EQ(sel->ColumnDouble(1), 2.5);
  EXPECT_EQ(sel->ColumnText(2), text);
  EXPECT_EQ(sel->ColumnBlob(3), blob);
  EXPECT_TRUE(sel->ColumnIsNull(4));
  // NULL and the empty text read alike here, so only ColumnIsNull tells them apart.
  EXPECT_EQ(sel->ColumnText(4), "");
  EXPECT_FALSE(*sel->Step());
}

TEST_F(SqlTest, TransactionCommitsOrRollsBack) {
  auto db = MustOpen(Path("c.db"));
  ASSERT_TRUE(db && db->Exec("CREATE TABLE t (x INTEGER)"));
  {
    // Immediate mode takes SQLite's write lock at BEGIN instead of at the first write.
    auto tx = Transaction::Begin(*db, Transaction::Mode::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)"));
  }  // destroyed without Commit
  EXPECT_FALSE(db->InTransaction());
  {
    auto tx = Transaction::Begin(*db);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db->InTransaction());
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(db->InTransaction());
    // The transaction is already finished, so a second Commit has to report an error rather than
    // succeed quietly.
    EXPECT_FALSE(tx->Commit());
  }
  // Row 1 went with the rollback. Had it survived, the result would be "1,2".
  EXPECT_EQ(QueryOne(*db, "SELECT group_concat(x) FROM t"), "2");
}

TEST_F(SqlTest, TransactionHoldsTheConnectionLock) {
  auto db = MustOpen(Path("l.db"));
  ASSERT_TRUE(db && db->Exec("CREATE TABLE t (x INTEGER)"));
  auto tx = Transaction::Begin(*db);
  ASSERT_TRUE(tx);
  std::atomic<bool> finished{false};
  std::atomic<bool> saw_finished{false};
  std::thread other([&] {
    auto lock = db->Lock();  // waits for the transaction to end
    // Read while holding the lock, so it records what was true at the moment the lock became free.
    saw_finished = finished.load();
  });
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(tx->Commit());
  // Set after Commit but before the transaction is destroyed: the lock belongs to the object's
  // lifetime, so committing alone must not let the other thread in.
  finished = true;
  { auto end = std::move(*tx); }
  // The block above moved the transaction, with its lock, out of tx and destroyed it. With the
  // lock still held, join would wait for ever, because the other thread would be waiting for this
  // one.
  other.join();
  EXPECT_TRUE(saw_finished);
}

TEST_F(SqlTest, CachedStatementsAreReusedWithFreshBindings) {
  auto db = MustOpen(Path("d.db"));
  ASSERT_TRUE(db);
  {
    auto st = db->Cached("SELECT ?");
    ASSERT_TRUE(st && st->Bind(1, "first"));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->ColumnText(0), "first");
    // In use: a second caller gets its own compiled copy.
    auto other = db->Cached("SELECT ?");
    ASSERT_TRUE(other && other->Bind(1, 2));
    ASSERT_TRUE(*other->Step());
    EXPECT_EQ(other->ColumnInt64(0), 2);
  }
  auto again = db->Cached("SELECT ?");
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->Step());
  // Nothing was bound this time, and SQLite reads an unbound parameter as NULL. "first" or 2 here
  // would mean that a binding survived the statement's return to the cache.
  EXPECT_TRUE(again->ColumnIsNull(0));
}

TEST_F(SqlTest, ParameterCountCountsDistinctParameters) {
  auto db = MustOpen(Path("p.db"));
  ASSERT_TRUE(db);
  // SQLite reports the highest parameter number: ?3 alone gives 3, though 1 and 2 do not appear,
  // while a repeated :a keeps one number, so :a, :a, :b gives 2.
  const std::pair<const char*, int> cases[] = {
      {"SELECT 1", 0}, {"SELECT ?, ?", 2}, {"SELECT ?2, ?1, ?2", 2}, {"SELECT ?3", 3}, {"SELECT :a, :a, :b", 2}};
  for (const auto& [sql, want] : cases) {
    auto st = db->Prepare(sql);
    ASSERT_TRUE(st) << sql;
    EXPECT_EQ(st->ParameterCount(), want) << sql;
  }
}

TEST_F(SqlTest, ErrorsCarryTheDatabaseCode) {
  auto db = MustOpen(Path("e.db"));
  ASSERT_TRUE(db && db->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  auto bad = db->Exec("CREATE TABLE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()) & 0xFF, 1);  // SQLITE_ERROR
  // Table names are resolved when the statement is compiled, so the error comes from Prepare,
  // before any step.
  auto missing = db->Prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such table"), std::string::npos);
  auto ins = db->Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(ins && ins->Bind(1, "k") && ins->Run());
  // Reset keeps the bindings, so the next Run inserts "k" again and hits the primary key.
  ins->Reset();
  auto dup = ins->Run();
  ASSERT_FALSE(dup);
  // The extended code also says which constraint failed: a primary key clash is 1555, that is 6 *
  // 256 + 19, and the mask leaves 19.
  EXPECT_EQ(CodeOf(dup.error()) & 0xFF, 19);  // SQLITE_CONSTRAINT
}

TEST_F(SqlTest, OpenOptions) {
  OpenOptions fk;
  fk.foreign_keys = true;
  fk.pragmas = {{"user_version", "7"}};
  auto db = MustOpen(Path("f.db"), fk);
  ASSERT_TRUE(db);
  EXPECT_EQ(QueryOne(*db, "PRAGMA user_version"), "7");
  ASSERT_TRUE(db->Exec("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id))"));
  // Table p is empty, so the reference has no parent row. SQLite enforces this only on connections
  // that have foreign_keys switched on.
  EXPECT_FALSE(db->Exec("INSERT INTO c VALUES (1)"));
  db.reset();

  OpenOptions evil;
  evil.pragmas = {{"user_version", "1; DROP TABLE p"}};
  EXPECT_FALSE(Database::Open(Path("f.db"), evil));

  OpenOptions no_create;
  no_create.create = false;
  EXPECT_FALSE(Database::Open(Path("absent.db"), no_create));
  EXPECT_FALSE(fs::exists(Path("absent.db")));

  // Read-only access comes from the URI parameter here, as the options are left at their defaults.
  auto ro = MustOpen("file:" + Path("f.db") + "?mode=ro");
  ASSERT_TRUE(ro);
  EXPECT_EQ(QueryOne(*ro, "SELECT count(*) FROM p"), "0");
  EXPECT_FALSE(ro->Exec("INSERT INTO p VALUES (1)"));
}

}  // namespace
}  // namespace platform::sql
