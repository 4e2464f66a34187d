/*
 * Checks that MigratePNToLID moves one peer's sessions, identity keys and sender keys to its LID
 * user and touches nothing else. The fixture saves two devices in one database; a test runs the
 * migration on the first device's store, then judges it by the rows left in the tables and by the
 * log. The cases are a full move, a repeated call for one user and a failure in the last table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kolvanic/store/device.h"
#include "kolvanic/store/sqlstore/sqlstore.h"
#include "kolvanic/store/sqlstore/fixture_test.h"

namespace kolvanic::store::sqlstore {
namespace {

using platform::Background;
using testing::LIDJID;
using testing::PN;
using testing::Zdr;

class MigrationTest : public testing::KeyStoreTest {
 protected:
  void SetUp() override {
    KeyStoreTest::SetUp();
    device_ = SavedDevice(Zdr("42", 7));
    // Holds the same peer addresses as device_ in the first test, so a migration that ignored
    // our_jid would show up in its rows.
    other_ = SavedDevice(Zdr("43", 1));
  }
  // static_cast does no check at run time: it relies on the device's session store being an
  // SQLStore, the class that has MigratePNToLID.
  SQLStore& store() { return static_cast<SQLStore&>(*device_->Sessions()); }
  SQLStore& otherStore() { return static_cast<SQLStore&>(*other_->Sessions()); }

  // Every Signal row of a device as "kind address value", sorted; an
  // identity key shows its first byte.
  std::vector<std::string> Rows(const std::shared_ptr<Device>& d) {
    std::vector<std::string> out;
    auto st = platform::sql::Each(
        Background(), *db_,
        "SELECT 's ' || their_id || ' ' || CAST(session AS TEXT) FROM kolvanic_sessions WHERE our_jid=$1 "
        "UNION ALL SELECT 'i ' || their_id || ' ' || CAST(substr(identity, 1, 1) AS TEXT) "
        "FROM kolvanic_identity_keys WHERE our_jid=$1 "
        "UNION ALL SELECT 'k ' || chat_id || ' ' || sender_id || ' ' || CAST(sender_key AS TEXT) "
        "FROM kolvanic_sender_keys WHERE our_jid=$1",
        [&](const platform::sql::Statement& s) -> platform::Status {
          out.push_back(s.ColumnText(0));
          return platform::Ok();
        },
        std::vector<platform::sql::Value>{d->ID()->String()});
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    std::sort(out.begin(), out.end());
    return out;
  }

  // Beside the plain 1:0 and 1:3 stand the awkward cases: 1:10 repeats the user's digit in the
  // device number, 12:0 shares its first digit, 1_1:0 has a LIKE wildcard, and 9_1:0 already sits
  // where 1:0 will land.
  static constexpr const char* kAddresses[] = {"1:0", "1:3", "1:10", "12:0", "1_1:0", "9_1:0"};

  void Fill(SQLStore& s) {
    const auto ctx = Background();
    char key = 'a';
    for (const char* a : kAddresses) {
      ASSERT_TRUE(s.PutSession(ctx, a, std::string("S") + a).has_value());
      // The key bytes run from a for 1:0 to f for 9_1:0, so an a found at 9_1:0 afterwards shows
      // that the moved identity replaced the stored one.
      ASSERT_TRUE(s.PutIdentity(ctx, a, std::string(32, key++)).has_value());
      ASSERT_TRUE(s.PutSenderKey(ctx, "g1", a, std::string("K") + a).has_value());
    }
    ASSERT_TRUE(s.PutSenderKey(ctx, "g2", "1:3", "K2").has_value());
  }

  std::vector<std::string> Logged() { return sink_->Lines(); }

  std::shared_ptr<Device> device_;
  std::shared_ptr<Device> other_;
};

TEST_F(MigrationTest, MovesThatUsersRowsToTheLIDAndNoOneElses) {
  Fill(store());
  Fill(otherStore());
  const auto others = Rows(other_);
  // The LID user "9_1" already holds device 0: the phone number's rows win.
  ASSERT_TRUE(store().MigratePNToLID(Background(), PN("1"), LIDJID("9")).has_value());

  // Fill wrote 19 rows: 6 sessions, 6 identities and 7 sender keys. Three of them, the old 9_1:0
  // rows, are overwritten, which leaves 16.
  std::vector<std::string> want = {
      "s 12:0 S12:0",     "s 1_1:0 S1_1:0",    "s 9_1:0 S1:0",      "s 9_1:3 S1:3",      "s 9_1:10 S1:10",
      "i 12:0 d",         "i 1_1:0 e",         "i 9_1:0 a",         "i 9_1:3 b",         "i 9_1:10 c",
      "k g1 12:0 K12:0",  "k g1 1_1:0 K1_1:0", "k g1 9_1:0 K1:0",   "k g1 9_1:3 K1:3",   "k g1 9_1:10 K1:10",
      "k g2 9_1:3 K2",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Rows(device_), want);
  EXPECT_EQ(Rows(other_), others) << "another device's rows changed";
  ASSERT_FALSE(Logged().empty());
  EXPECT_THAT(Logged().back(), ::testing::HasSubstr(R"("level":"info")"));
  EXPECT_THAT(Logged().back(),
              ::testing::HasSubstr("Migrated 3 sessions, 3 identity keys and 4 sender keys from 1 to 9_1"));
}

TEST_F(MigrationTest, RunsOncePerUserEvenWhenNothingWasThere) {
  ASSERT_TRUE(store().MigratePNToLID(Background(), PN("5"), LIDJID("9")).has_value());
  ASSERT_FALSE(Logged().empty());
  EXPECT_THAT(Logged().back(), ::testing::HasSubstr(R"("level":"debug")"));
  EXPECT_THAT(Logged().back(), ::testing::HasSubstr("No sessions or sender keys found to migrate from 5 to 9_1"));

  ASSERT_TRUE(store().PutSession(Background(), "5:0", "S").has_value());
  const size_t lines = Logged().size();
  ASSERT_TRUE(store().MigratePNToLID(Background(), PN("5"), LIDJID("9")).has_value());
  // Had the second call run, this session would now be under 9_1:0.
  EXPECT_TRUE(*store().HasSession(Background(), "5:0")) << "the second call ran";
  EXPECT_EQ(Logged().size(), lines);
}

TEST_F(MigrationTest, FailureHalfWayLeavesEverythingAsItWas) {
  Fill(store());
  const auto before = Rows(device_);
  // The sender keys are the last table, so by the time this trigger refuses 9_1:3 the sessions and
  // identities have been copied and deleted inside the transaction, and equal rows afterwards
  // prove the rollback.
  auto trigger = platform::sql::Exec(Background(), *db_,
                                     "CREATE TEMP TRIGGER refuse BEFORE INSERT ON kolvanic_sender_keys "
                                     "WHEN NEW.sender_id = '9_1:3' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(trigger.has_value()) << trigger.error().Text();
  const size_t lines = Logged().size();

  auto st = store().MigratePNToLID(Background(), PN("1"), LIDJID("9"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("failed to migrate sender keys: "));
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(Rows(device_), before) << "sessions and identities were moved before the sender keys failed";
  EXPECT_EQ(Logged().size(), lines);

  // The user stays marked: this store does not try again.
  ASSERT_TRUE(platform::sql::Exec(Background(), *db_, "DROP TRIGGER refuse").has_value());
  // Success here means skipped and not moved, as the unchanged rows below show.
  ASSERT_TRUE(store().MigratePNToLID(Background(), PN("1"), LIDJID("9")).has_value());
  EXPECT_EQ(Rows(device_), before);
}

}  // namespace
}  // namespace kolvanic::store::sqlstore
