/*
 * Runs the container against real SQLite databases and checks results both through its own calls
 * and through raw SQL. The ContainerTest cases cover opening, upgrading, dialect names and
 * closing, and open their file themselves so they can vary the foreign key setting. The
 * DeviceTableTest cases start from the shared key store fixture and follow device rows through
 * save, load, conflict and delete. Several of them change a record after its first save, because
 * the first insert and later updates write different columns.
 */
#include "kolvanic/store/sqlstore/container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "kolvanic/store/sqlstore/fixture_test.h"
#include "kolvanic/store/sqlstore/upgrades/upgrades.h"
#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore {
namespace {

namespace fs = std::filesystem;
using platform::sql::Database;

// Gives each test its own directory and database file, so no schema carries over from one test to
// the next.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and tmpl
    // afterwards holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "container_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl + "/e2ee.db";
  }
  // Removes the whole directory rather than the one file, so any journal files SQLite left beside
  // it go too.
  void TearDown() override { fs::remove_all(fs::path(path_).parent_path()); }

  // Opens the same path on each call, which lets a test reopen its file with another foreign key
  // setting.
  std::shared_ptr<Database> Open(bool foreign_keys) {
    platform::sql::OpenOptions opts;
    opts.foreign_keys = foreign_keys;
    auto db = Database::Open(path_, opts);
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    return std::move(*db);
  }

  // Sorted by name, so lists taken at different times can be compared directly.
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
    // The inner scope releases this connection and its container before the file is opened again
    // with foreign keys on.
    auto db = Open(false);
    auto c = Container::NewWithDB(db, "sqlite", {});
    auto st = c->Upgrade(platform::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "foreign keys are not enabled");
    EXPECT_TRUE(platform::Is(st.error(), ErrForeignKeysDisabled));
    // The refusal must come before any schema change, so even the version table is absent.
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
  // The row holds the schema version and, as compat, the oldest version it stays compatible down
  // to.
  EXPECT_EQ(stmt->ColumnInt64(0), 16);
  EXPECT_EQ(stmt->ColumnInt64(1), 8);

  // Upgrading a current database again succeeds and leaves the same set of tables.
  ASSERT_TRUE(c->Upgrade(platform::Background()).has_value());
  EXPECT_EQ(Tables(*db), tables);
}

TEST_F(ContainerTest, UnsupportedNewerSchemaIsReported) {
  auto db = Open(true);
  // Plants a schema from the future: version 17 is above the latest known 16, and its compat of 17
  // is too, so the upgrade has to refuse it.
  ASSERT_TRUE(db->Exec("CREATE TABLE kolvanic_version (version INTEGER, compat INTEGER);"
                       "INSERT INTO kolvanic_version VALUES (17, 17);")
                  .has_value());
  auto st = Container::NewWithDB(db, "sqlite")->Upgrade(platform::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "unsupported database schema version: currently on v17 (compatible down to v17), latest known: v16");
}

TEST_F(ContainerTest, DialectNames) {
  struct Case {
    std::string name;
    Dialect want;
  } cases[] = {
      {"sqlite", Dialect::kSQLite},     {"sqlite3", Dialect::kSQLite},     {"SQLite3-fk-wal", Dialect::kSQLite},
      {"litestream", Dialect::kSQLite}, {"litestream-sqlite", Dialect::kSQLite},
      {"postgres", Dialect::kPostgres}, {"PostgreSQL", Dialect::kPostgres},
      {"pgx", Dialect::kPostgres},      {"pgx/v5", Dialect::kPostgres},
  };
  // Printing the name on failure shows which case of the table broke.
  for (const auto& c : cases) EXPECT_EQ(ParseDialect(c.name), c.want) << c.name;
  try {
    ParseDialect("mysql");
    // Reached only when nothing was thrown; without it, a missing exception would pass unnoticed.
    ADD_FAILURE() << "no error for an unknown dialect";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown dialect 'mysql'");
  }
}

TEST_F(ContainerTest, CloseClosesTheHandleSharedWithEveryStore) {
  // Watches the connection without keeping it alive, so the test can see when the last owner lets
  // go.
  std::weak_ptr<Database> weak;
  // Building inside a lambda, with the pointer moved in, leaves the test no strong reference of
  // its own that would keep the connection open after Close.
  auto c = [&] {
    auto db = Open(true);
    weak = db;
    return Container::NewWithDB(std::move(db), "sqlite");
  }();
  ASSERT_TRUE(c->Upgrade(platform::Background()).has_value());
  auto d = c->NewDevice();
  d->SetID(testing::Zdr("1", 2));
  (void)d->Save(platform::Background());  // binds the record whatever the insert says
  // The stores used after Close exist only on a bound record, so the test stops here if binding
  // did not happen.
  ASSERT_TRUE(d->Initialized());

  EXPECT_TRUE(c->Close().has_value());
  // Expiry shows that neither the device's stores nor the LID map kept a strong reference to the
  // connection.
  EXPECT_TRUE(weak.expired()) << "the connection stayed open";
  EXPECT_EQ(c->db(), nullptr);
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_FALSE(c->Upgrade(platform::Background()).has_value());
  // Stores obtained from a record bound before Close must report ErrDatabaseClosed rather than use
  // a dead handle.
  auto st = d->NCTSalt()->PutNCTSalt(platform::Background(), "salt");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::Is(st.error(), ErrDatabaseClosed));
  // The LID map belongs to the container and not to the device's store, so its path to the closed
  // handle is tested separately.
  auto lid = d->LIDs()->GetLIDForPN(platform::Background(), testing::PN("1"));
  ASSERT_FALSE(lid.has_value());
  EXPECT_TRUE(platform::Is(lid.error(), ErrDatabaseClosed));
}

using DeviceTableTest = testing::KeyStoreTest;
using testing::LIDJID;
using testing::Zdr;

TEST_F(DeviceTableTest, DeviceRoundTripWithAllKeys) {
  const auto ctx = platform::Background();
  // An unknown address is a success holding a null record, not an error.
  auto missing = container_->GetDevice(ctx, Zdr("42", 7));
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_EQ(*missing, nullptr);

  auto d = container_->NewDevice();
  EXPECT_EQ(d->SignedPreKey->KeyID, 1u);
  EXPECT_EQ(d->AdvSecretKey().size(), 32u);
  EXPECT_FALSE(d->Initialized());
  // Without an address nothing is written and the record stays unbound.
  auto st = d->Save(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::Is(st.error(), ErrDeviceIDMustBeSet));
  EXPECT_FALSE(d->Initialized());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_device"), 0);

  // Drops the unsaved record and continues with one the fixture has already inserted, so the Save
  // below takes the conflict branch.
  d = SavedDevice(Zdr("42", 7));
  d->SetLID(LIDJID("900"));
  d->PushName = "me";
  d->Platform = "web";
  d->BusinessName = "biz";
  d->LIDMigrationTimestamp = 1700000000;
  d->CompanionMetaNonce = "nonce";
  d->DuduvuziUUID = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 1, 2, 3, 4, 5, 6, 7};
  d->Account->set_details("details");
  // The first save stored the zero UUID as NULL; this one only updates the
  // names, LID, migration time and nonce.
  ASSERT_TRUE(d->Save(ctx).has_value());
  EXPECT_TRUE(d->Initialized());
  // In memory the UUID and the details are now set, yet the row still has NULL and an empty blob,
  // which shows that the conflict branch leaves those columns alone.
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_device WHERE duduvuzi_uuid IS NULL AND adv_details=x''"), 1);

  auto loaded = container_->GetDevice(ctx, Zdr("42", 7));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_NE(*loaded, nullptr);
  const Device& l = **loaded;
  EXPECT_TRUE(l.Initialized());
  EXPECT_EQ(l.GetJID(), Zdr("42", 7));
  EXPECT_EQ(l.GetLID(), LIDJID("900"));
  EXPECT_EQ(l.RegistrationID, d->RegistrationID);
  EXPECT_EQ(l.NoiseKey->Priv, d->NoiseKey->Priv);
  // Public keys have no column, so this equality shows they were derived again from the stored
  // private half.
  EXPECT_EQ(l.NoiseKey->Pub, d->NoiseKey->Pub);
  EXPECT_EQ(l.IdentityKey->Priv, d->IdentityKey->Priv);
  EXPECT_EQ(l.IdentityKey->Pub, d->IdentityKey->Pub);
  EXPECT_EQ(l.SignedPreKey->KeyPair.Pub, d->SignedPreKey->KeyPair.Pub);
  EXPECT_EQ(l.SignedPreKey->KeyID, 1u);
  EXPECT_EQ(l.SignedPreKey->Signature, d->SignedPreKey->Signature);
  EXPECT_EQ(l.AdvSecretKey(), d->AdvSecretKey());
  // Empty although d holds "details", because the loaded record reflects the row and not the
  // object in memory.
  EXPECT_EQ(l.Account->details(), "");
  EXPECT_EQ(l.Account->accountsignaturekey(), std::string(32, '\0'));
  EXPECT_EQ(l.Account->devicesignature(), std::string(64, '\0'));
  EXPECT_EQ(l.PushName, "me");
  EXPECT_EQ(l.Platform, "web");
  EXPECT_EQ(l.BusinessName, "biz");
  EXPECT_EQ(l.LIDMigrationTimestamp, 1700000000);
  EXPECT_EQ(l.CompanionMetaNonce, "nonce");
  // The column is NULL, so the loaded field keeps its zero value.
  EXPECT_EQ(l.DuduvuziUUID, (std::array<uint8_t, 16>{}));
  EXPECT_NE(l.Sessions(), nullptr);
  EXPECT_EQ(l.LIDs(), d->LIDs()) << "every device shares the container's LID map";

  // A new record for the same address with other keys keeps the stored keys.
  auto other = container_->NewDevice();
  // Same JID but freshly generated keys, so this save meets the existing row and must not replace
  // its identity.
  other->SetID(Zdr("42", 7));
  other->Account = d->Account;
  other->DuduvuziUUID = d->DuduvuziUUID;
  other->PushName = "renamed";
  ASSERT_TRUE(other->Save(ctx).has_value());
  loaded = container_->GetDevice(ctx, Zdr("42", 7));
  ASSERT_TRUE(loaded.has_value() && *loaded);
  EXPECT_EQ((*loaded)->IdentityKey->Priv, d->IdentityKey->Priv);
  EXPECT_EQ((*loaded)->PushName, "renamed");
  // Unlike the keys, the LID is overwritten on conflict, so the 900 stored earlier is gone.
  EXPECT_EQ((*loaded)->GetLID(), types::JID{}) << "the new record has no LID";
}

TEST_F(DeviceTableTest, UUIDIsStoredAsTextAndReadFromTextOrBytes) {
  const auto ctx = platform::Background();
  auto d = container_->NewDevice();
  d->SetID(Zdr("5", 1));
  // The account is built by hand so that the UUID can be set before the first insert, the only
  // save that writes that column.
  d->Account = std::make_shared<OXAdv::ADVSignedDeviceIdentity>();
  d->Account->set_accountsignaturekey(std::string(32, '\0'));
  d->Account->set_accountsignature(std::string(64, '\0'));
  d->Account->set_devicesignature(std::string(64, '\0'));
  d->DuduvuziUUID = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(d->Save(ctx).has_value());
  // Checks the text form exactly: byte 0x80 followed by 1 gives 8001, and the small numbers are
  // padded to two digits as in 020304.
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_device WHERE duduvuzi_uuid='12345678-9abc-4def-8001-020304050607'"),
            1);
  auto loaded = container_->GetDevice(ctx, Zdr("5", 1));
  ASSERT_TRUE(loaded.has_value() && *loaded);
  EXPECT_EQ((*loaded)->DuduvuziUUID, d->DuduvuziUUID);

  // Replaces the text with a 16-byte blob, which sends the load through the raw branch of
  // ParseUUID. The row saved above is the one meant, so no WHERE is given.
  ASSERT_TRUE(db_->Exec("UPDATE kolvanic_device SET duduvuzi_uuid=x'00112233445566778899aabbccddeeff'").has_value());
  loaded = container_->GetDevice(ctx, Zdr("5", 1));
  ASSERT_TRUE(loaded.has_value() && *loaded);
  EXPECT_EQ((*loaded)->DuduvuziUUID[15], 0xff);
}

TEST_F(DeviceTableTest, DeletingADeviceTakesItsRowsButNotTokensOrTheLIDMap) {
  const auto ctx = platform::Background();
  auto d = SavedDevice(Zdr("42", 7));
  // A second device acts as the control: the delete must not touch its rows.
  auto keep = SavedDevice(Zdr("43", 1));
  ASSERT_TRUE(d->Sessions()->PutSession(ctx, "1:0", "s").has_value());
  ASSERT_TRUE(d->PreKeys()->GetOrGenPreKeys(ctx, 3).has_value());
  ASSERT_TRUE(d->Contacts()->PutPushName(ctx, testing::PN("1"), "n").has_value());
  ASSERT_TRUE(d->PrivacyTokens()->PutPrivacyTokens(ctx, {PrivacyToken{testing::PN("1"), "t", Time(std::chrono::seconds(5)), Time{}}}).has_value());
  ASSERT_TRUE(d->LIDs()->PutLIDMapping(ctx, LIDJID("9"), testing::PN("1")).has_value());
  // Uses the same session address as the first device, so a delete that matched on the address
  // alone would be noticed.
  ASSERT_TRUE(keep->Sessions()->PutSession(ctx, "1:0", "s").has_value());

  ASSERT_TRUE(d->Delete(ctx).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_device"), 1);
  // Two sessions existed before the delete; the one left is the control device's.
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_sessions"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_pre_keys"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_contacts"), 0);
  // Only d stored a token and a LID mapping, so these two counts of 1 are its own rows outliving
  // it.
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_privacy_tokens"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_lid_map"), 1);
  auto gone = container_->GetDevice(ctx, Zdr("42", 7));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, nullptr);
}

}  // namespace
}  // namespace kolvanic::store::sqlstore
