/*
 * Checks the upgrade table and the runner against real database files in a temporary directory.
 * The table tests look at the embedded steps and at which header lines Parse accepts. The others
 * run Upgrade on fresh, old, too new, failing and cancelled cases, then read back the version row
 * and the schema. The schema a fresh database gets in one step serves as the reference that
 * step-by-step upgrades must reach. The last test fills the finished schema with rows and deletes
 * parents to see what the foreign keys take along.
 */
#include "kolvanic/store/sqlstore/upgrades/upgrades.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore::upgrades {
namespace {

namespace fs = std::filesystem;
using platform::sql::Database;

// VersionRow and the SQL in the tests spell this name out, so a change here must be made there
// too.
constexpr std::string_view kVT = "kolvanic_version";
using Row = std::pair<int64_t, int64_t>;  // version, compat
// The row a complete run leaves. Both ways to the top end in it, since the steps 0 -> 16 and 15 ->
// 16 both declare compat 8.
const Row kAt16{16, 8};

// Gives each test its own directory, so database files never carry over from one test to another.
// A test opens as many databases in it as it needs, under different names. The static helpers work
// on whichever database they are passed, which lets one test compare two.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "upgrades_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards tmpl holds the real directory name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The tests hold their databases in local variables, which are gone by the time this deletes the
  // files.
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Database> Open(const std::string& name = "e2ee.db") {
    platform::sql::OpenOptions opts;
    // SQLite enforces foreign keys only on connections that ask for it; without this the cascades
    // in SchemaCascades would not happen.
    opts.foreign_keys = true;
    auto db = Database::Open(dir_ + "/" + name, opts);
    // EXPECT, because the ASSERT macros return without a value and so cannot be used in a function
    // that returns one.
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    return std::move(*db);
  }

  static void Exec(Database& db, std::string_view sql) {
    auto st = db.Exec(sql);
    // ASSERT leaves only this helper; the calling test is marked failed but goes on.
    ASSERT_TRUE(st.has_value()) << st.error().Text() << "\n" << sql;
  }

  // Reads the version row and checks that it is the only one, which the runner's delete and insert
  // must ensure.
  static std::pair<int64_t, int64_t> VersionRow(Database& db) {
    auto stmt = db.Prepare("SELECT version, compat FROM kolvanic_version");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->Step().value_or(false)) << "no version row";
    auto row = std::pair{stmt->ColumnInt64(0), stmt->ColumnInt64(1)};
    // The fallback is true here and false above, so that an error from Step fails the check in
    // both places.
    EXPECT_FALSE(stmt->Step().value_or(true)) << "more than one version row";
    return row;
  }

  // Returns the first column only, as text. Callers that need several columns join them with || in
  // the query, and numbers compare as strings such as "1".
  static std::vector<std::string> Strings(Database& db, std::string_view query) {
    std::vector<std::string> out;
    auto stmt = db.Prepare(query);
    EXPECT_TRUE(stmt.has_value()) << query;
    while (stmt->Step().value_or(false)) out.push_back(stmt->ColumnText(0));
    return out;
  }

  static int64_t Count(Database& db, const std::string& table) {
    // A table name cannot be a bound parameter, so it is joined into the query.
    auto stmt = db.Prepare("SELECT count(*) FROM " + table);
    EXPECT_TRUE(stmt.has_value()) << table;
    EXPECT_TRUE(stmt->Step().value_or(false));
    return stmt->ColumnInt64(0);
  }

  // Every table's columns (name, type, not-null, default, key position) and every
  // index, so that two databases can be compared regardless of column order.
  static std::map<std::string, std::set<std::string>> Schema(Database& db) {
    // Keyed by table name, with one extra key, "indexes". Sets make the order of columns
    // irrelevant, which matters because a column added by an upgrade lands at the end of its table
    // while a fresh schema may declare it earlier.
    std::map<std::string, std::set<std::string>> out;
    for (const auto& table : Strings(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
      // A column becomes one string: "jid TEXT PRIMARY KEY" gives "jid TEXT 0 - 1". Joining with
      // NULL would make the whole string NULL, hence the ifnull for columns without a default. The
      // column name notnull is quoted because it is also an SQL keyword.
      auto cols = db.Prepare("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || "
                             "' ' || pk FROM pragma_table_info(?1)");
      EXPECT_TRUE(cols.has_value());
      EXPECT_TRUE(cols->Bind(1, table).has_value());
      auto& set = out[table];
      while (cols->Step().value_or(false)) set.insert(cols->ColumnText(0));
      // A foreign key becomes, for example, "kolvanic_device our_jid CASCADE CASCADE", with the
      // update action before the delete action. The prefix added below keeps these strings apart
      // from the columns in the same set.
      for (const auto& fk : Strings(db, "SELECT \"table\" || ' ' || \"from\" || ' ' || on_update || ' ' || on_delete "
                                        "FROM pragma_foreign_key_list('" + table + "')")) {
        set.insert("fk " + fk);
      }
    }
    // Indexes that SQLite makes itself for primary keys and unique constraints have NULL sql and
    // are left out. For the others the text of the definition is compared too, not just the name.
    for (const auto& idx : Strings(db, "SELECT name || ' ' || sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")) {
      out["indexes"].insert(idx);
    }
    return out;
  }

  // Has no trailing slash; Open adds the separator.
  std::string dir_;
};

// The tables of the first two schema versions, as an old release created them.
constexpr std::string_view kV2Schema = R"(
CREATE TABLE kolvanic_device (
  jid TEXT PRIMARY KEY,
  registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key bytea NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key bytea NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key bytea NOT NULL,
  adv_details bytea NOT NULL,
  adv_account_sig bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
  adv_device_sig bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE kolvanic_identity_keys (our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kolvanic_pre_keys (jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
  key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL, PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kolvanic_sessions (our_jid TEXT, their_id TEXT, session bytea, PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kolvanic_sender_keys (our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_id, sender_id),
  FOREIGN KEY (our_jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kolvanic_app_state_sync_keys (jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL,
  fingerprint bytea NOT NULL, PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kolvanic_app_state_version (jid TEXT, name TEXT, version BIGINT NOT NULL,
  hash bytea NOT NULL CHECK ( length(hash) = 128 ), PRIMARY KEY (jid, name),
  FOREIGN KEY (jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kolvanic_app_state_mutation_macs (jid TEXT, name TEXT, version BIGINT,
  index_mac bytea CHECK ( length(index_mac) = 32 ), value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
  PRIMARY KEY (jid, name, version, index_mac),
  FOREIGN KEY (jid, name) REFERENCES kolvanic_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kolvanic_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT,
  business_name TEXT, PRIMARY KEY (our_jid, their_jid),
  FOREIGN KEY (our_jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE kolvanic_chat_settings (our_jid TEXT, chat_jid TEXT, muted_until BIGINT NOT NULL DEFAULT 0,
  pinned BOOLEAN NOT NULL DEFAULT false, archived BOOLEAN NOT NULL DEFAULT false, PRIMARY KEY (our_jid, chat_jid),
  FOREIGN KEY (our_jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
)";

// A device row of an old release (its JID still carries the ".0" agent part) and one row that hangs off it.
constexpr std::string_view kOldDeviceRows = R"(
INSERT INTO kolvanic_device (jid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id,
  signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, push_name)
VALUES ('1234.0:5@zdr', 7, zeroblob(32), zeroblob(32), zeroblob(32), 1, zeroblob(64), zeroblob(32), x'',
  zeroblob(64), zeroblob(32), zeroblob(64), 'Old');
INSERT INTO kolvanic_sessions (our_jid, their_id, session) VALUES ('1234.0:5@zdr', '99:0', x'01');
)";

// Pins the embedded files to the versions they are meant to carry. A new upgrade file changes the
// latest version here, and with it kAt16 and the error texts in NewerDatabases.
TEST(UpgradeTableTest, EmbeddedStepsFollowTheirHeaders) {
  const UpgradeTable& t = Table();
  EXPECT_EQ(t.LatestVersion(), 16);
  // A sample of steps: `at` is the version looked up and must equal the step's own source. The
  // entry at 0 is the direct jump for fresh databases, the others are single steps.
  struct Want {
    int at, to, compat;
    std::string description;
  } wants[] = {
      {0, 16, 8, "Latest schema"},
      {2, 3, 3, "Add message secrets table"},
      {4, 5, 5, "Update account JID format"},
      {6, 7, 6, "Add lid column to device table"},
      {7, 8, 8, "Add tables for LID<->JID mapping"},
      {14, 15, 8, "Add companion meta nonce column to device table"},
      {15, 16, 8, "Add identity change flag to decrypted event buffer"},
  };
  for (const auto& w : wants) {
    const Step* s = t.At(w.at);
    // ASSERT, since the pointer is dereferenced right after.
    ASSERT_NE(s, nullptr) << w.at;
    EXPECT_EQ(s->from, w.at);
    EXPECT_EQ(s->to, w.to);
    EXPECT_EQ(s->compat, w.compat);
    EXPECT_EQ(s->description, w.description);
    EXPECT_EQ(s->sql.find("-- v"), std::string::npos) << "header left in the step's SQL";
  }
  // No step starts at v1, so a database there moves on to the step at 2. 16 is the length of the
  // table and so lies past its end.
  EXPECT_EQ(t.At(1), nullptr);
  EXPECT_EQ(t.At(16), nullptr);
  // From 2 on there is no gap, so an old database meets every single step up to 16.
  for (int v = 2; v < 16; ++v) EXPECT_NE(t.At(v), nullptr) << v;
}

// Each header is parsed as the only file of a table. Most rejected ones break the pattern: no
// colon, no "v" before the number, no description, no "+" after the compat version, or no space
// after the dashes. The last two match the pattern but do not move forward: "v5 -> v5" stands
// still, and "v0" alone would start at -1.
TEST(UpgradeTableTest, HeaderForms) {
  struct Case {
    std::string header;
    bool ok;
    // The numbers matter only for accepted headers; rejected cases leave them at 0.
    int from = 0, to = 0, compat = 0;
  } cases[] = {
      {"-- v3: Add x", true, 2, 3, 3},
      {"-- v7 (compatible with v6+): Add y", true, 6, 7, 6},
      {"-- v0 -> v15 (compatible with v8+): Latest schema", true, 0, 15, 8},
      {"-- v2 -> v4: Skip", true, 2, 4, 4},
      {"-- v3 Add x", false},
      {"-- 3: Add x", false},
      {"-- v3:", false},
      {"-- v3 (compatible with v2): x", false},
      {"--v3: x", false},
      {"-- v5 -> v5: x", false},
      {"-- v0: x", false},
  };
  for (const auto& c : cases) {
    // The second line stands for the step's SQL, which must come back without the header and with
    // its newline kept.
    auto t = UpgradeTable::Parse({{"01-x.sql", c.header + "\nSELECT 1;\n"}});
    ASSERT_EQ(t.has_value(), c.ok) << c.header;
    // A rejected header has no table to look into.
    if (!c.ok) continue;
    const Step* s = t->At(c.from);
    ASSERT_NE(s, nullptr) << c.header;
    EXPECT_EQ(s->to, c.to) << c.header;
    EXPECT_EQ(s->compat, c.compat) << c.header;
    EXPECT_EQ(s->sql, "SELECT 1;\n");
  }
  // Two steps from one version are an error; files that are not .sql are ignored.
  EXPECT_FALSE(UpgradeTable::Parse({{"a.sql", "-- v3: a\n"}, {"b.sql", "-- v2 -> v3: b\n"}}).has_value());
  // The README's text is no valid header, so parsing succeeds only if the file is skipped by name
  // before its first line is read. The remaining step is 0 -> 1, which makes the length 1.
  auto t = UpgradeTable::Parse({{"a.sql", "-- v1: a\n"}, {"README", "not a step"}});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->LatestVersion(), 1);
}

// A fresh database has an empty version table, which reads as version 0, so the step at 0 takes it
// straight to 16 and none of the later steps run.
TEST_F(UpgradeTest, FreshDatabaseTakesOneStepToLatest) {
  auto db = Open();
  ASSERT_TRUE(Upgrade(platform::Background(), *db, Table(), kVT).has_value());
  EXPECT_EQ(VersionRow(*db), kAt16);

  // In name order, to match the ORDER BY of the query. The version table is listed too, as the
  // runner creates it in the same database.
  const std::vector<std::string> want = {
      "kolvanic_app_state_mutation_macs", "kolvanic_app_state_sync_keys", "kolvanic_app_state_version",
      "kolvanic_chat_settings", "kolvanic_contacts", "kolvanic_device", "kolvanic_event_buffer",
      "kolvanic_identity_keys", "kolvanic_lid_map", "kolvanic_message_secrets", "kolvanic_nct_salt",
      "kolvanic_pre_keys", "kolvanic_privacy_tokens", "kolvanic_retry_buffer", "kolvanic_sender_keys",
      "kolvanic_sessions", "kolvanic_version"};
  EXPECT_EQ(Strings(*db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"), want);
  EXPECT_EQ(Strings(*db, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_kolvanic_privacy_tokens_our_jid_timestamp",
                                      "kolvanic_retry_buffer_timestamp_idx"}));
  // Unlike Schema, this checks the order of the columns as well: cid is a column's position in the
  // table.
  const std::vector<std::string> device_columns = {
      "jid", "lid", "duduvuzi_uuid", "registration_id", "noise_key", "identity_key", "signed_pre_key",
      "signed_pre_key_id", "signed_pre_key_sig", "adv_key", "adv_details", "adv_account_sig", "adv_account_sig_key",
      "adv_device_sig", "platform", "business_name", "push_name", "lid_migration_ts", "companion_meta_nonce"};
  EXPECT_EQ(Strings(*db, "SELECT name FROM pragma_table_info('kolvanic_device') ORDER BY cid"), device_columns);

  // A second run finds nothing to do.
  const auto before = Schema(*db);
  // The recorded 16 is not below the latest, so the loop ends before its first step.
  ASSERT_TRUE(Upgrade(platform::Background(), *db, Table(), kVT).has_value());
  EXPECT_EQ(Schema(*db), before);
  EXPECT_EQ(VersionRow(*db), kAt16);
}

// Old databases, with the version table of their time (no compat column), reach
// the same schema as a fresh one, step by step, keeping their rows.
TEST_F(UpgradeTest, OldDatabasesUpgradeStepByStep) {
  // The reference is built by the direct step, so the comparison below also shows that the 0 -> 16
  // file and the chain of single steps agree. A schema change has to go into both.
  auto fresh = Open("fresh.db");
  ASSERT_TRUE(Upgrade(platform::Background(), *fresh, Table(), kVT).has_value());
  const auto want = Schema(*fresh);

  // Both starts use the same tables. Version 1 has no step of its own, so the runner passes over
  // it to 2 and then does the same work.
  for (int start : {1, 2}) {
    SCOPED_TRACE(start);
    auto db = Open("v" + std::to_string(start) + ".db");
    Exec(*db, kV2Schema);
    Exec(*db, kOldDeviceRows);
    // Without a compat column the runner has to alter this table rather than create it. The
    // existing row then has a NULL compat, which is read as equal to its version, 1 or 2.
    Exec(*db, "CREATE TABLE kolvanic_version (version INTEGER); INSERT INTO kolvanic_version VALUES (" +
                  std::to_string(start) + ");");
    auto st = Upgrade(platform::Background(), *db, Table(), kVT);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(VersionRow(*db), kAt16);
    // Schema includes the version table, so the altered one must also end up with the same columns
    // as the one created for the fresh database.
    EXPECT_EQ(Schema(*db), want);
    // The JID lost its agent part and the session followed it; added columns took their defaults.
    EXPECT_EQ(Strings(*db, "SELECT jid || '|' || push_name || '|' || lid_migration_ts || '|' || "
                           "companion_meta_nonce || '|' || ifnull(lid, 'null') FROM kolvanic_device"),
              std::vector<std::string>{"1234:5@zdr|Old|0||null"});
    EXPECT_EQ(Strings(*db, "SELECT our_jid FROM kolvanic_sessions"), std::vector<std::string>{"1234:5@zdr"});
  }
}

// The latest known version is 16, and a database is refused only if its compat is above that. (17,
// 8) is newer but still usable, and (16, 16) sits exactly on the limit and passes. (17, 17) is
// refused.
TEST_F(UpgradeTest, NewerDatabases) {
  struct Case {
    // A compat of 0 stands for NULL in the row. The runner then takes the version in its place,
    // which is why the text for version 20 says "down to v20".
    int version, compat;
    std::string error;  // empty: accepted as it is
  } cases[] = {
      {17, 8, ""},
      {16, 16, ""},
      {17, 17, "unsupported database schema version: currently on v17 (compatible down to v17), latest known: v16"},
      {20, 0, "unsupported database schema version: currently on v20 (compatible down to v20), latest known: v16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Both numbers are in the file name because version 17 occurs twice; the version alone would
    // reopen the earlier case's file.
    auto db = Open("newer" + std::to_string(c.version) + "-" + std::to_string(c.compat) + ".db");
    Exec(*db, "CREATE TABLE kolvanic_version (version INTEGER, compat INTEGER); INSERT INTO kolvanic_version VALUES (" +
                  std::to_string(c.version) + ", " + (c.compat == 0 ? "NULL" : std::to_string(c.compat)) + ");");
    auto st = Upgrade(platform::Background(), *db, Table(), kVT);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
      // The text is built around the sentinel, and callers must still be able to recognise it by
      // identity rather than by its words.
      EXPECT_TRUE(platform::Is(st.error(), ErrUnsupportedVersion));
    }
    // Nothing ran: only the version table, with its row unchanged.
    EXPECT_EQ(Strings(*db, "SELECT name FROM sqlite_master"), std::vector<std::string>{"kolvanic_version"});
    // One row still there shows that the runner did not go through its delete and insert.
    EXPECT_EQ(Count(*db, "kolvanic_version"), 1);
  }
}

// The third step does valid work before its last statement fails, so that there is something to
// roll back. The fourth is there to show that nothing after a failure runs.
TEST_F(UpgradeTest, FailingStepRollsBackAndKeepsLastCommittedVersion) {
  // Steps 0->1 and 1->2 succeed; 2->3 changes a table, then fails.
  auto table = UpgradeTable::Parse({
      {"01.sql", "-- v1: log\nCREATE TABLE log (step INTEGER); INSERT INTO log VALUES (1);\n"},
      {"02.sql", "-- v2 (compatible with v1+): two\nINSERT INTO log VALUES (2);\n"},
      {"03.sql", "-- v3: three\nINSERT INTO log VALUES (3);\nCREATE TABLE extra (x);\nINSERT INTO missing VALUES (1);\n"},
      {"04.sql", "-- v4: four\nINSERT INTO log VALUES (4);\n"},
  });
  ASSERT_TRUE(table.has_value());
  auto db = Open();
  auto st = Upgrade(platform::Background(), *db, *table, kVT);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("failed to run upgrade v2->v3: ")) << st.error().Text();
  // The database's own message must survive behind the prefix, here recognised by the name of the
  // table that does not exist.
  EXPECT_NE(st.error().Text().find("missing"), std::string::npos) << st.error().Text();
  // Version 2 with compat 1, as the header of 02.sql declares: the row written by the last step
  // that committed.
  EXPECT_EQ(VersionRow(*db), Row(2, 1));
  // The row 3 was inserted before the failure and is gone again; row 4 was never written.
  EXPECT_EQ(Strings(*db, "SELECT step FROM log ORDER BY step"), (std::vector<std::string>{"1", "2"}));
  // SQLite rolls back CREATE TABLE with the transaction, so the new table disappears along with
  // the inserted row.
  EXPECT_TRUE(Strings(*db, "SELECT name FROM sqlite_master WHERE name='extra'").empty());

  // A real step that meets a table that already exists stops there too.
  auto old = Open("old.db");
  Exec(*old, kV2Schema);
  // Starts at 2 with a table that the step 7 -> 8 wants to create. The steps up to 7 do not touch
  // that name and commit one by one before the clash.
  Exec(*old, "CREATE TABLE kolvanic_version (version INTEGER, compat INTEGER); INSERT INTO kolvanic_version VALUES (2, 2);"
             "CREATE TABLE kolvanic_lid_map (lid TEXT);");
  st = Upgrade(platform::Background(), *old, Table(), kVT);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("failed to run upgrade v7->v8: ")) << st.error().Text();
  // The compat of 6 comes from the step 6 -> 7, the last to commit.
  EXPECT_EQ(VersionRow(*old), Row(7, 6));
}

TEST_F(UpgradeTest, CancelledContextStopsBeforeAStep) {
  auto ctx = platform::WithCancel(platform::Background());
  // Cancelled before the call, so the check at the top of the loop stops the run ahead of the
  // first step.
  ctx.Cancel();
  auto db = Open();
  auto st = Upgrade(ctx, *db, Table(), kVT);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::Is(st.error(), platform::ErrCanceled));
  // The version table is prepared before the context is looked at, so it exists and can be
  // counted, but no step has written a row.
  EXPECT_EQ(Count(*db, "kolvanic_version"), 0);
}

// The schema's foreign keys: a device takes its per-device rows with it, except
// privacy tokens and the LID map; an app-state version takes its mutation MACs.
TEST_F(UpgradeTest, SchemaCascades) {
  auto db = Open();
  ASSERT_TRUE(Upgrade(platform::Background(), *db, Table(), kVT).has_value());
  // Carries its own SQL quotes, since it is pasted straight into the statements below.
  const std::string j = "'1:2@zdr'";
  // The blobs are sized to satisfy the length checks on the keys and signatures. Columns left out
  // take their defaults. The device comes first because the rows that refer to it are checked as
  // they are inserted.
  Exec(*db, "INSERT INTO kolvanic_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
            "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
            "adv_device_sig) VALUES (" + j + ", 1, zeroblob(32), zeroblob(32), zeroblob(32), 1, zeroblob(64), "
            "zeroblob(32), x'', zeroblob(64), zeroblob(32), zeroblob(64));");
  // The app-state versions come before the mutation MACs that refer to them, by device and name.
  // Most inserts name no columns and so depend on the exact number and order of columns; adding
  // one to such a table means changing its insert here.
  Exec(*db, "INSERT INTO kolvanic_identity_keys VALUES (" + j + ", 'a:0', zeroblob(32));"
            "INSERT INTO kolvanic_pre_keys VALUES (" + j + ", 1, zeroblob(32), false);"
            "INSERT INTO kolvanic_sessions VALUES (" + j + ", 'a:0', x'00');"
            "INSERT INTO kolvanic_sender_keys VALUES (" + j + ", 'c', 's', x'00');"
            "INSERT INTO kolvanic_app_state_sync_keys VALUES (" + j + ", x'01', x'00', 1, x'00');"
            "INSERT INTO kolvanic_app_state_version VALUES (" + j + ", 'regular', 1, zeroblob(128));"
            "INSERT INTO kolvanic_app_state_version VALUES (" + j + ", 'critical', 1, zeroblob(128));"
            "INSERT INTO kolvanic_app_state_mutation_macs VALUES (" + j + ", 'regular', 1, zeroblob(32), zeroblob(32));"
            "INSERT INTO kolvanic_app_state_mutation_macs VALUES (" + j + ", 'critical', 1, zeroblob(32), zeroblob(32));"
            "INSERT INTO kolvanic_contacts (our_jid, their_jid) VALUES (" + j + ", 'x@zdr');"
            "INSERT INTO kolvanic_chat_settings (our_jid, chat_jid) VALUES (" + j + ", 'x@zdr');"
            "INSERT INTO kolvanic_message_secrets VALUES (" + j + ", 'c', 's', 'm', x'00');"
            "INSERT INTO kolvanic_privacy_tokens VALUES (" + j + ", 'x@zdr', x'00', 1, NULL);"
            "INSERT INTO kolvanic_nct_salt VALUES (" + j + ", x'00');"
            "INSERT INTO kolvanic_event_buffer VALUES (" + j + ", zeroblob(32), NULL, 1, 1000, false);"
            "INSERT INTO kolvanic_retry_buffer VALUES (" + j + ", 'c', 'm', 'f', x'00', 1000);"
            "INSERT INTO kolvanic_lid_map VALUES ('9', '1');");

  // Deletes one of two parents of the same device, so the MAC that stays shows that the cascade
  // goes by name and not just by device.
  Exec(*db, "DELETE FROM kolvanic_app_state_version WHERE name='critical'");
  EXPECT_EQ(Strings(*db, "SELECT name FROM kolvanic_app_state_mutation_macs"), std::vector<std::string>{"regular"});

  // Deletes the only device. The MACs of 'regular' go in two stages, through their app-state
  // version.
  Exec(*db, "DELETE FROM kolvanic_device");
  for (const char* table :
       {"kolvanic_identity_keys", "kolvanic_pre_keys", "kolvanic_sessions", "kolvanic_sender_keys",
        "kolvanic_app_state_sync_keys", "kolvanic_app_state_version", "kolvanic_app_state_mutation_macs",
        "kolvanic_contacts", "kolvanic_chat_settings", "kolvanic_message_secrets", "kolvanic_nct_salt",
        "kolvanic_event_buffer", "kolvanic_retry_buffer"}) {
    EXPECT_EQ(Count(*db, table), 0) << table;
  }
  // These rows were inserted along with the others, so a count of 1 means they outlived the
  // device.
  EXPECT_EQ(Count(*db, "kolvanic_privacy_tokens"), 1);
  EXPECT_EQ(Count(*db, "kolvanic_lid_map"), 1);
}

}  // namespace
}  // namespace kolvanic::store::sqlstore::upgrades
