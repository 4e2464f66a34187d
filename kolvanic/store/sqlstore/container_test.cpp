#include "kolvanic/store/sqlstore/container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "kolvanic/store/sqlstore/upgrades/upgrades.h"
#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore {
namespace {

namespace fs = std::filesystem;
using platform::sql::Database;

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "container_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl + "/e2ee.db";
  }
  void TearDown() override { fs::remove_all(fs::path(path_).parent_path()); }

  std::shared_ptr<Database> Open(bool foreign_keys) {
    platform::sql::OpenOptions opts;
    opts.foreign_keys = foreign_keys;
    auto db = Database::Open(path_, opts);
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    return std::move(*db);
  }

  static std::vector<std::string> Tables(Database& db) {
    std::vector<std::string> out;
    auto stmt = db.Prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (stmt->Step().value_or(false)) out.push_back(stmt->ColumnText(0));
    return out;
  }

  std::string path_;
};

TEST_F(ContainerTest, UpgradeRefusesWithoutForeignKeysThenUpgrades) {
  {
    auto db = Open(false);
    auto c = Container::NewWithDB(db, "sqlite", {});
    auto st = c->Upgrade(platform::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "foreign keys are not enabled");
    EXPECT_TRUE(platform::Is(st.error(), ErrForeignKeysDisabled));
    EXPECT_TRUE(Tables(*db).empty());
  }
  auto db = Open(true);
  auto c = Container::NewWithDB(db, "sqlite");
  EXPECT_TRUE(Tables(*db).empty()) << "NewWithDB ran a statement";
  auto st = c->Upgrade(platform::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const auto tables = Tables(*db);
  EXPECT_EQ(tables.size(), 17u);  // sixteen kolvanic_ tables and the version table
  for (const auto& t : tables) EXPECT_TRUE(t.starts_with("kolvanic_")) << t;

  auto stmt = db->Prepare("SELECT version, compat FROM kolvanic_version");
  ASSERT_TRUE(stmt->Step().value_or(false));
  EXPECT_EQ(stmt->ColumnInt64(0), 15);
  EXPECT_EQ(stmt->ColumnInt64(1), 8);

  ASSERT_TRUE(c->Upgrade(platform::Background()).has_value());
  EXPECT_EQ(Tables(*db), tables);
}

TEST_F(ContainerTest, UnsupportedNewerSchemaIsReported) {
  auto db = Open(true);
  ASSERT_TRUE(db->Exec("CREATE TABLE kolvanic_version (version INTEGER, compat INTEGER);"
                       "INSERT INTO kolvanic_version VALUES (16, 16);")
                  .has_value());
  auto st = Container::NewWithDB(db, "sqlite")->Upgrade(platform::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "unsupported database schema version: currently on v16 (compatible down to v16), latest known: v15");
}

TEST_F(ContainerTest, DialectNames) {
  struct Case {
    std::string name;
    Dialect want;
  } cases[] = {
      {"sqlite", Dialect::kSQLite},     {"sqlite3", Dialect::kSQLite},     {"SQLite3-fk-wal", Dialect::kSQLite},
      {"litestream", Dialect::kSQLite}, {"postgres", Dialect::kPostgres}, {"PostgreSQL", Dialect::kPostgres},
      {"pgx", Dialect::kPostgres},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDialect(c.name), c.want) << c.name;
  try {
    ParseDialect("mysql");
    ADD_FAILURE() << "no error for an unknown dialect";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown dialect 'mysql'");
  }
}

TEST_F(ContainerTest, CloseReleasesTheHandleOnce) {
  auto c = Container::NewWithDB(Open(true), "sqlite");
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_EQ(c->db(), nullptr);
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_FALSE(c->Upgrade(platform::Background()).has_value());
}

}  // namespace
}  // namespace kolvanic::store::sqlstore
