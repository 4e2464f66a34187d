#include "kolvanic/store/sqlstore/lidmap.h"

#include <gtest/gtest.h>

#include "kolvanic/store/sqlstore/fixture_test.h"
#include "platform/log/context_logger.h"

namespace kolvanic::store::sqlstore {
namespace {

using platform::Background;
using testing::LIDJID;
using testing::PN;

class LIDMapTest : public testing::KeyStoreTest {
 protected:
  LIDStore& map() { return *container_->LIDMap(); }

  // Writes a pair straight into the table, behind the cache's back.
  void InsertRow(const std::string& lid, const std::string& pn) {
    auto n = platform::sql::Exec(Background(), *db_, "INSERT INTO kolvanic_lid_map (lid, pn) VALUES ($1, $2)", lid, pn);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  void ClearTable() { ASSERT_TRUE(db_->Exec("DELETE FROM kolvanic_lid_map").has_value()); }

  types::JID LIDOf(const types::JID& pn) {
    auto r = map().GetLIDForPN(Background(), pn);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(types::JID{"error", 0, 0, 0, "x"});
  }
  types::JID PNOf(const types::JID& lid) {
    auto r = map().GetPNForLID(Background(), lid);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(types::JID{"error", 0, 0, 0, "x"});
  }
};

TEST_F(LIDMapTest, LookUpsKeepTheDeviceAndRememberAbsence) {
  InsertRow("900", "111");
  EXPECT_EQ(LIDOf(PN("111", 3)), LIDJID("900", 3));
  EXPECT_EQ(PNOf(LIDJID("900", 2)), PN("111", 2));

  // A user without a pair: the second look-up answers from memory, so a row
  // written behind the cache's back is not seen.
  EXPECT_EQ(LIDOf(PN("222")), types::JID{});
  InsertRow("901", "222");
  EXPECT_EQ(LIDOf(PN("222")), types::JID{});
  // The batch look-up asks the table again for a remembered absence.
  auto many = map().GetManyLIDsForPNs(Background(), {PN("222", 1), PN("111", 4), LIDJID("900"), PN("333")});
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  EXPECT_EQ(*many, (std::map<types::JID, types::JID>{{PN("222", 1), LIDJID("901", 1)}, {PN("111", 4), LIDJID("900", 4)}}));
  EXPECT_EQ(LIDOf(PN("222")), LIDJID("901"));

  // Wrong servers.
  auto bad = map().GetLIDForPN(Background(), LIDJID("900"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid GetLIDForPN call with non-PN JID 900@lid");
  auto bad2 = map().GetPNForLID(Background(), PN("111"));
  ASSERT_FALSE(bad2.has_value());
  EXPECT_EQ(bad2.error().Text(), "invalid GetPNForLID call with non-LID JID 111@" + std::string(types::DefaultUserServer));
  auto bad3 = map().PutLIDMapping(Background(), PN("1"), PN("2"));
  ASSERT_FALSE(bad3.has_value());
  EXPECT_EQ(bad3.error().Text(), "invalid PutLIDMapping call 1@" + std::string(types::DefaultUserServer) + "/2@" +
                                     std::string(types::DefaultUserServer));
}

TEST_F(LIDMapTest, ANewPairReplacesTheOldOneInTableAndMaps) {
  // One phone number moves to another LID.
  ASSERT_TRUE(map().PutLIDMapping(Background(), LIDJID("L1"), PN("P")).has_value());
  ASSERT_TRUE(map().PutLIDMapping(Background(), LIDJID("L2"), PN("P")).has_value());
  EXPECT_EQ(LIDOf(PN("P")), LIDJID("L2"));
  EXPECT_EQ(PNOf(LIDJID("L1")), types::JID{});
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_lid_map"), 1);

  // One LID moves to another phone number.
  ASSERT_TRUE(map().PutLIDMapping(Background(), LIDJID("M"), PN("P1")).has_value());
  ASSERT_TRUE(map().PutLIDMapping(Background(), LIDJID("M"), PN("P2")).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_lid_map WHERE lid='M' AND pn='P2'"), 1);
  EXPECT_EQ(LIDOf(PN("P1")), types::JID{});
  EXPECT_EQ(PNOf(LIDJID("M")), PN("P2"));

  // A pair the map already holds writes nothing: the table is not consulted.
  ClearTable();
  ASSERT_TRUE(map().PutLIDMapping(Background(), LIDJID("M"), PN("P2")).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_lid_map"), 0);
}

TEST_F(LIDMapTest, RolledBackPairsNeverReachTheMaps) {
  // A later entry of a batch fails: the whole batch rolls back, and the maps
  // must not keep the entries applied before it.
  ASSERT_TRUE(db_->Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON kolvanic_lid_map WHEN NEW.lid = 'bad' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  auto st = map().PutManyLIDMappings(Background(), {{LIDJID("L1"), PN("P1")}, {LIDJID("bad"), PN("P2")}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_lid_map"), 0);
  EXPECT_EQ(LIDOf(PN("P1")), types::JID{});
  EXPECT_EQ(PNOf(LIDJID("L1")), types::JID{});

  // A pair stored inside an outer transaction that rolls back.
  auto outer = map().PutLIDMapping(Background(), LIDJID("L3"), PN("P3"));
  ASSERT_TRUE(outer.has_value());
  st = platform::sql::DoTxn(Background(), *db_, [&](const platform::Context& tx) -> platform::Status {
    if (auto s = map().PutLIDMapping(tx, LIDJID("L4"), PN("P3")); !s) return s;
    return platform::Fail("give up");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(LIDOf(PN("P3")), LIDJID("L3"));
  EXPECT_EQ(PNOf(LIDJID("L4")), types::JID{});

  // The same inside an outer transaction that commits reaches the maps with the commit.
  st = platform::sql::DoTxn(Background(), *db_, [&](const platform::Context& tx) -> platform::Status {
    return map().PutLIDMapping(tx, LIDJID("L5"), PN("P5"));
  });
  ASSERT_TRUE(st.has_value());
  ClearTable();
  EXPECT_EQ(LIDOf(PN("P5")), LIDJID("L5"));
}

TEST_F(LIDMapTest, BatchStoreSkipsInvalidAndRepeatedEntries) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  auto ctx = platform::log::WithLogger(Background(), platform::log::Logger(sink));
  auto st = map().PutManyLIDMappings(
      ctx, {{PN("x"), PN("y")}, {LIDJID("A"), PN("1")}, {LIDJID("A"), PN("1")}, {LIDJID("B"), PN("2")}});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_lid_map"), 2);
  EXPECT_EQ(LIDOf(PN("2")), LIDJID("B"));
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Ignoring invalid entry in PutManyLIDMappings"), std::string::npos);
  EXPECT_NE(lines[0].find("\"entry_lid\":\"x@"), std::string::npos);
}

}  // namespace
}  // namespace kolvanic::store::sqlstore
