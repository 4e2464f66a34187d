/*
 * Tests key lookup and missing-key detection on a processor backed by an in-memory store. Each
 * test plants keys or read errors in the store, then checks the results together with the store's
 * read counter or the captured log.
 */
#include "kolvanic/appstate/processor.h"

#include <gtest/gtest.h>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/fixture_test.h"
#include "platform/log/log.h"

namespace kolvanic::appstate {
namespace {

using testing::MemoryStore;

using KeysTest = testing::ProcessorTest;

TEST_F(KeysTest, LookupExpandsCachesAndKeepsWhatTheStoreLoses) {
  store_->keys["k1"] = {"shared key", "fp", 1};
  auto keys = proc_.getAppStateKey(ctx_, "k1");
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  EXPECT_EQ(*keys, expandAppStateKeys("shared key"));

  // With the store emptied, the second lookup can succeed only from the cache, and the read count
  // of 1 confirms it.
  store_->keys.clear();
  auto again = proc_.getAppStateKey(ctx_, "k1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *keys);
  EXPECT_EQ(store_->keyReads, 1);
}

TEST_F(KeysTest, LookupFailures) {
  // Two failures must stay distinguishable: an absent key gives ErrAppStateKeyNotFound, a store
  // error keeps its own text and identity.
  store_->keyErrors["bad"] = platform::Error("store is locked");
  auto missing = proc_.getAppStateKey(ctx_, "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::Is(missing.error(), ErrAppStateKeyNotFound));
  EXPECT_EQ(missing.error().Text(), "didn't find app state key");

  auto failed = proc_.getAppStateKey(ctx_, "bad");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "store is locked");
  EXPECT_FALSE(platform::Is(failed.error(), ErrAppStateKeyNotFound));

  // A miss is not cached: a key that arrives later is found.
  store_->keys["none"] = {"late key", "", 2};
  EXPECT_TRUE(proc_.getAppStateKey(ctx_, "none").has_value());
}

TEST_F(KeysTest, MissingKeyIDs) {
  store_->keys["have"] = {"d", "", 1};
  // A non-text ID whose read fails; the log must show it in upper-case hex.
  store_->keyErrors[std::string("\xAB\x01", 2)] = platform::Error("read failed");
  auto id = [](const std::string& s) {
    OXWebProtobufsServerSync::KeyId k;
    k.set_id(s);
    return k;
  };
  // The list mixes present, absent, unreadable, repeated and unset IDs over the snapshot, its
  // records and the patches.
  PatchList list;
  list.Snapshot.emplace();
  *list.Snapshot->mutable_keyid() = id("m1");
  *list.Snapshot->add_records()->mutable_keyid() = id("have");
  *list.Snapshot->add_records()->mutable_keyid() = id("m2");
  list.Snapshot->add_records();  // no key ID: skipped
  *list.Snapshot->add_records()->mutable_keyid() = id(std::string("\xAB\x01", 2));
  // Only m3 is new here. The others were already seen in the snapshot, so they must add neither a
  // result nor a store read.
  for (const char* k : {"m1", "m3", "m1", "have", "m2"}) {
    list.Patches.emplace_back();
    *list.Patches.back().mutable_keyid() = id(k);
  }
  list.Patches.emplace_back();  // no key ID

  // m1 comes from the snapshot itself, m2 from a record and m3 from a patch. "have" is in the
  // store, and AB01 is left out because its read failed.
  EXPECT_EQ(proc_.GetMissingKeyIDs(ctx_, list), (std::vector<std::string>{"m1", "m2", "m3"}));
  // Each distinct ID was read once: m1, have, m2, AB01, m3.
  EXPECT_EQ(store_->keyReads, 5);
  EXPECT_NE(Logged().find("Error fetching key AB01 while checking if it's missing: read failed"), std::string::npos)
      << Logged();
}

// Patches alone must be enough, and a list with neither snapshot nor patches gives an empty
// result.
TEST_F(KeysTest, MissingKeyIDsWithoutSnapshot) {
  PatchList list;
  list.Patches.emplace_back();
  list.Patches.back().mutable_keyid()->set_id("k");
  EXPECT_EQ(proc_.GetMissingKeyIDs(ctx_, list), std::vector<std::string>{"k"});
  EXPECT_TRUE(proc_.GetMissingKeyIDs(ctx_, PatchList{}).empty());
}

}  // namespace
}  // namespace kolvanic::appstate
