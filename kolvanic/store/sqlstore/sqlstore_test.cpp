/*
 * Runs the per-device store against a real database with two saved devices, so that each group of
 * calls can be checked for its results and for leaving the other device's rows alone. Most checks
 * write through the store and read back through it; where the store cannot produce a state, such
 * as a NULL session or an old timestamp, the test writes SQL directly. Row counts are taken over
 * whole tables, so they depend on what the test itself has written so far.
 */
#include "kolvanic/store/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include "kolvanic/store/device.h"
#include "kolvanic/store/sqlstore/fixture_test.h"

namespace kolvanic::store::sqlstore {
namespace {

using platform::Background;
using testing::LIDJID;
using testing::PN;
using testing::Zdr;
using namespace std::chrono_literals;

// Both devices live in the same database, and the second shows whether a statement reaches past
// its owner. Raw SQL in the tests names the first one by its JID text, 42:7@zdr.
class SQLStoreTest : public testing::KeyStoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before the devices are saved through it.
    KeyStoreTest::SetUp();
    device_ = SavedDevice(Zdr("42", 7));
    other_ = SavedDevice(Zdr("43", 1));
  }
  // The cast is unchecked and relies on Sessions() returning the SQL store. The reference is
  // usable as long as device_ holds the device.
  SQLStore& store() { return static_cast<SQLStore&>(*device_->Sessions()); }
  SQLStore& otherStore() { return static_cast<SQLStore&>(*other_->Sessions()); }

  std::shared_ptr<Device> device_;
  std::shared_ptr<Device> other_;
};

TEST_F(SQLStoreTest, DeletingAUsersRowsTakesNoOtherUsersRows) {
  // User parts from the network may hold LIKE's wildcards; they must match
  // only themselves.
  const std::vector<std::string> addresses = {"123_1:0", "123_1:3", "12301:0", "123a1:0", "123_10:0",
                                              "123:0",   "123%1:0", "123\\1:0", "1231:0"};
  // The last case is a plain prefix: 12 begins all the addresses but is the user part of none, so
  // nothing may go.
  struct Case {
    std::string user;
    std::vector<std::string> gone;
  } cases[] = {
      {"123_1", {"123_1:0", "123_1:3"}},
      {"123%1", {"123%1:0"}},
      {"123\\1", {"123\\1:0"}},
      {"123", {"123:0"}},
      {"12", {}},
  };
  const auto ctx = Background();
  // Each round writes all rows again. The writes are upserts, so rows left from the round before
  // do no harm and each case starts from the full set.
  for (const auto& c : cases) {
    for (const auto& a : addresses) {
      ASSERT_TRUE(store().PutSession(ctx, a, "s").has_value());
      // The key has 32 bytes because IsTrustedIdentity rejects a stored key of any other length.
      ASSERT_TRUE(store().PutIdentity(ctx, a, std::string(32, 'k')).has_value());
      ASSERT_TRUE(otherStore().PutSession(ctx, a, "s").has_value());
    }
    ASSERT_TRUE(store().DeleteAllSessions(ctx, c.user).has_value());
    ASSERT_TRUE(store().DeleteAllIdentities(ctx, c.user).has_value());
    for (const auto& a : addresses) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), a) != c.gone.end();
      EXPECT_EQ(*store().HasSession(ctx, a), !gone) << c.user << " " << a;
      // Asking with a key that was never stored shows whether the row is there: a deleted row
      // gives true as a first use, a remaining one holds k bytes and gives false.
      auto trusted = store().IsTrustedIdentity(ctx, a, std::string(32, 'x'));
      ASSERT_TRUE(trusted.has_value());
      EXPECT_EQ(*trusted, gone) << c.user << " " << a << " (a stored key of another value is not trusted)";
      EXPECT_TRUE(*otherStore().HasSession(ctx, a)) << "another device's row went: " << a;
    }
  }
}

TEST_F(SQLStoreTest, SessionsAndPreKeys) {
  const auto ctx = Background();
  ASSERT_TRUE(store().PutManySessions(ctx, {{"1:0", "a"}, {"2:0", "b"}}).has_value());
  // Written as raw SQL because PutSession takes a string_view and so has no way to pass NULL.
  ASSERT_TRUE(db_->Exec("INSERT INTO kolvanic_sessions VALUES ('42:7@zdr', '3:0', NULL)").has_value());
  auto many = store().GetManySessions(ctx, {"1:0", "9:0", "3:0"});
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  // 9:0 has no row and 3:0 has a NULL session, yet both entries look the same. The next two checks
  // show that HasSession still sees the row of 3:0.
  EXPECT_EQ(*many, (std::map<std::string, OptBytes>{{"1:0", "a"}, {"9:0", std::nullopt}, {"3:0", std::nullopt}}));
  EXPECT_TRUE(*store().HasSession(ctx, "3:0"));
  EXPECT_EQ(*store().GetSession(ctx, "3:0"), std::nullopt);

  // On an empty table the highest id is NULL, so numbering starts at 1 and the 50 keys get 1 to
  // 50.
  auto first = store().GetOrGenPreKeys(ctx, 50);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(first->size(), 50u);
  EXPECT_EQ(first->front()->KeyID, 1u);
  EXPECT_EQ(first->back()->KeyID, 50u);
  // Marks 1 to 30, which leaves the 20 keys 31 to 50 for the next call.
  ASSERT_TRUE(store().MarkPreKeysAsUploaded(ctx, 30).has_value());
  EXPECT_EQ(*store().UploadedPreKeyCount(ctx), 30);
  // The 20 stored keys come first and fill positions 0 to 19; 30 new ones follow from id 51, so
  // position 20 holds 51 and position 49 holds 80.
  auto second = store().GetOrGenPreKeys(ctx, 50);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 50u);
  EXPECT_EQ((*second)[0]->KeyID, 31u);
  // Position 30 of the first list is id 31, the same key as position 0 of the second. Only the
  // private half was stored, so equal public halves show that it was derived correctly.
  EXPECT_EQ((*second)[0]->KeyPair.Pub, (*first)[30]->KeyPair.Pub) << "stored keys come back with their public half";
  EXPECT_EQ((*second)[20]->KeyID, 51u);
  EXPECT_EQ((*second)[49]->KeyID, 80u);
  auto one = store().GenOnePreKey(ctx);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)->KeyID, 81u);
  ASSERT_TRUE(store().RemovePreKey(ctx, 81).has_value());
  // The next id comes from the highest stored row, so with 81 removed the highest is 80 and 81 is
  // given out again.
  EXPECT_EQ((*store().GenOnePreKey(ctx))->KeyID, 81u);
  EXPECT_EQ(*store().GetPreKey(ctx, 500), nullptr);
}

TEST_F(SQLStoreTest, PushAndBusinessNamesReportTheirChange) {
  const auto ctx = Background();
  // The steps build on each other. The last repeats the push name after the business name was
  // written, and no change is expected because the two names are tracked apart.
  struct Step {
    bool business;
    std::string name;
    bool changed;
    std::string previous;
  } steps[] = {
      {false, "Ann", true, ""},  {false, "Ann", false, ""}, {false, "Annie", true, "Ann"},
      {true, "Shop", true, ""},  {true, "Shop", false, ""}, {false, "Annie", false, ""},
  };
  for (const auto& s : steps) {
    auto r = s.business ? store().PutBusinessName(ctx, PN("1"), s.name) : store().PutPushName(ctx, PN("1"), s.name);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->first, s.changed) << s.name;
    EXPECT_EQ(r->second, s.previous) << s.name;
  }
  // Writing first and full name must leave the push and business names from the steps in place, as
  // the full record below shows.
  ASSERT_TRUE(store().PutContactName(ctx, PN("1"), "A", "Ann Smith").has_value());
  auto all = store().GetAllContacts(ctx);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->at(PN("1")), (ContactInfo{true, "A", "Ann Smith", "Annie", "Shop", ""}));
  // The contact belongs to the first device only, so the second one's list is empty.
  auto none = otherStore().GetAllContacts(ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(SQLStoreTest, BulkContactWritesKeepFirstEntriesInOneTransaction) {
  const auto ctx = Background();
  std::vector<ContactEntry> entries;
  // 600 different contacts followed by 50 repeats of the first ones make 650 entries. 600 rows are
  // expected, none of them with the name dup.
  for (int i = 0; i < 600; ++i) entries.push_back({PN(std::to_string(i)), "F" + std::to_string(i), "Full"});
  for (int i = 0; i < 50; ++i) entries.push_back({PN(std::to_string(i)), "dup", "dup"});
  // A cached contact must not survive the bulk write.
  ASSERT_TRUE(store().PutPushName(ctx, PN("5"), "five").has_value());
  // Contact 5 already has a row with a push name, so the bulk write updates that row and the total
  // stays at 600.
  ASSERT_TRUE(store().PutAllContactNames(ctx, entries).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_contacts"), 600);
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_contacts WHERE first_name='dup'"), 0);
  bool warned = false;
  for (const auto& l : sink_->Lines()) warned |= l.find("50 duplicate contacts found in PutAllContactNames") != std::string::npos;
  EXPECT_TRUE(warned);
  // The cache was emptied: the next name check reads the row that now has first and full names.
  ASSERT_TRUE(store().PutContactName(ctx, PN("5"), "F5", "Full").has_value());
  auto all = store().GetAllContacts(ctx);
  ASSERT_TRUE(all.has_value());
  // The push name written before the bulk write is still there beside the new names.
  EXPECT_EQ(all->at(PN("5")), (ContactInfo{true, "F5", "Full", "five", "", ""}));

  // A failing batch writes nothing at all.
  ASSERT_TRUE(db_->Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON kolvanic_contacts WHEN NEW.their_jid LIKE '999%' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  std::vector<RedactedPhoneEntry> phones;
  // Users 1000 to 1399 do not match the trigger's 999% pattern. The refused entry is added last,
  // so the 400 others precede it and would show up in the count if they were not undone.
  for (int i = 0; i < 400; ++i) phones.push_back({LIDJID(std::to_string(1000 + i)), "+1***"});
  phones.push_back({LIDJID("999"), "+9***"});
  EXPECT_FALSE(store().PutManyRedactedPhones(ctx, phones).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_contacts WHERE redacted_phone IS NOT NULL"), 0);
  // The trigger is still in place; without the refused entry the same batch goes through.
  phones.pop_back();
  ASSERT_TRUE(store().PutManyRedactedPhones(ctx, phones).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_contacts WHERE redacted_phone='+1***'"), 400);
}

TEST_F(SQLStoreTest, ChatSettingsWriteOneColumnEach) {
  const auto ctx = Background();
  const auto chat = PN("1");
  struct Case {
    Time until;
    int64_t stored;
  } cases[] = {
      {MuteForever(), -1},
      {Time{}, 0},
      {Time(1700000000s), 1700000000},
  };
  // Pinned is set before the mute times, so the later sums also show that writing one column
  // leaves the others alone.
  ASSERT_TRUE(store().PutPinned(ctx, chat, true).has_value());
  for (const auto& c : cases) {
    ASSERT_TRUE(store().PutMutedUntil(ctx, chat, c.until).has_value());
    EXPECT_EQ(Count("SELECT muted_until FROM kolvanic_chat_settings"), c.stored);
  }
  ASSERT_TRUE(store().PutArchived(ctx, chat, true).has_value());
  // Both flags are 1, so the sum is 2. The mute writes in between did not clear pinned.
  EXPECT_EQ(Count("SELECT pinned + archived FROM kolvanic_chat_settings"), 2);
  ASSERT_TRUE(store().PutPinned(ctx, chat, false).has_value());
  // 1700000000 * 10 + 0 + 1 = 17000000001: the last mute time and archived are kept, and only
  // pinned has gone back to 0.
  EXPECT_EQ(Count("SELECT muted_until * 10 + pinned + archived FROM kolvanic_chat_settings"), 17000000001);
}

TEST_F(SQLStoreTest, MessageSecretsMatchEitherAddressOfAUser) {
  const auto ctx = Background();
  // Ties the two addresses together; the lookups by PN below depend on this mapping.
  ASSERT_TRUE(device_->LIDs()->PutLIDMapping(ctx, LIDJID("900"), PN("111")).has_value());
  // Stored under the LID addresses, without device.
  ASSERT_TRUE(store().PutMessageSecret(ctx, LIDJID("900", 3), LIDJID("900", 3), "m1", "secret").has_value());
  // The same message once the device number is dropped. The first secret has to stay, so the cases
  // below expect secret and not other.
  ASSERT_TRUE(store().PutMessageSecret(ctx, LIDJID("900"), LIDJID("900"), "m1", "other").has_value());
  ASSERT_TRUE(store()
                  .PutMessageSecrets(ctx, {{PN("5"), PN("5"), "m2", "s2"},
                                           {PN("6"), types::JID{}, "m3", "s3"},
                                           {PN("7"), PN("7"), "", "s4"}})
                  .has_value());
  // One row for m1 and one for m2. The entry without a sender and the one without an id were
  // skipped.
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_message_secrets"), 2);

  // Chat and sender may each be given by either address, and a device number is ignored. Chat 222
  // has no mapping to 900, so it finds nothing although its sender matches.
  struct Case {
    types::JID chat, sender;
    std::string id;
    OptBytes want;
  } cases[] = {
      {LIDJID("900"), LIDJID("900"), "m1", "secret"},
      {PN("111", 2), PN("111"), "m1", "secret"},
      {PN("111"), LIDJID("900"), "m1", "secret"},
      {PN("222"), PN("111"), "m1", std::nullopt},
      {PN("5"), PN("5"), "m2", "s2"},
      {LIDJID("900"), LIDJID("900"), "nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = store().GetMessageSecret(ctx, c.chat, c.sender, c.id);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->first, c.want) << c.chat.String() << " " << c.id;
    if (c.want == "secret") {
      // The returned sender is the address the secret was stored under, even when the lookup used
      // the PN.
      EXPECT_EQ(r->second, LIDJID("900"));
    }
  }
}

TEST_F(SQLStoreTest, PrivacyTokensKeepTheNewerAndMatchTheOtherAddress) {
  const auto ctx = Background();
  ASSERT_TRUE(device_->LIDs()->PutLIDMapping(ctx, LIDJID("900"), PN("111")).has_value());
  const auto at = [](int64_t s) { return Time(std::chrono::seconds(s)); };
  // Each step writes to the same user and gives the state expected after it, so the order matters:
  // the sender time 90 in the third step comes from the first.
  struct Step {
    PrivacyToken put;
    std::string token;
    int64_t time;
    int64_t sender;  // 0: none
  } steps[] = {
      {{LIDJID("900", 4), "t1", at(100), at(90)}, "t1", 100, 90},
      {{LIDJID("900"), "old", at(50), at(40)}, "t1", 100, 90},     // older: no change
      {{LIDJID("900"), "t2", at(200), Time{}}, "t2", 200, 90},     // newer without sender time keeps it
      {{LIDJID("900"), "t3", at(200), at(150)}, "t3", 200, 150},   // same time replaces
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(store().PutPrivacyTokens(ctx, {s.put}).has_value());
    // Stored under the LID and asked for by PN with a device, so the lookup has to go through the
    // mapping.
    auto got = store().GetPrivacyToken(ctx, PN("111", 2));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->User, PN("111")) << "the address asked for, without its device";
    EXPECT_EQ((*got)->Token, s.token);
    EXPECT_EQ((*got)->Timestamp, at(s.time));
    // The table's 0 stands for no sender time, which is a zero Time in the result.
    EXPECT_EQ((*got)->SenderTimestamp, s.sender ? at(s.sender) : Time{});
  }
  ASSERT_TRUE(store().PutPrivacyTokens(ctx, {{PN("5"), "x", at(10), Time{}}, {types::JID{"g", 0, 0, 0, std::string(types::GroupServer)}, "y", at(300), Time{}}}).has_value());
  EXPECT_FALSE(otherStore().GetPrivacyToken(ctx, PN("5"))->has_value());
  // The stored timestamps are now 200, 10 and 300, so a cutoff of 150 removes only the token of
  // user 5.
  auto removed = store().DeleteExpiredPrivacyTokens(ctx, at(150));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 1);
  EXPECT_TRUE(store().GetPrivacyToken(ctx, types::JID{"g", 0, 0, 0, std::string(types::GroupServer)})->has_value());
}

TEST_F(SQLStoreTest, EventBuffersAndSalt) {
  const auto ctx = Background();
  const std::string hash(32, 'h');
  ASSERT_TRUE(store().PutBufferedEvent(ctx, hash, "plain", Time(1000s)).has_value());
  // The hash is already taken, and a second insert is refused rather than replacing the first.
  EXPECT_FALSE(store().PutBufferedEvent(ctx, hash, "again", Time(1000s)).has_value());
  auto ev = store().GetBufferedEvent(ctx, hash);
  ASSERT_TRUE(ev.has_value() && ev->has_value());
  EXPECT_EQ((*ev)->Plaintext, "plain");
  EXPECT_EQ((*ev)->ServerTime, Time(1000s));
  EXPECT_LE((*ev)->InsertTime, std::chrono::system_clock::now());
  ASSERT_TRUE(store().ClearBufferedEventPlaintext(ctx, hash).has_value());
  // The row is still found after clearing, only without its plaintext.
  ev = store().GetBufferedEvent(ctx, hash);
  ASSERT_TRUE(ev.has_value() && ev->has_value());
  EXPECT_EQ((*ev)->Plaintext, std::nullopt);

  // Old rows: the buffered-event clean-up takes every device's, the retry one only its own.
  ASSERT_TRUE(otherStore().PutBufferedEvent(ctx, std::string(32, 'o'), "p", Time{}).has_value());
  ASSERT_TRUE(store().AddOutgoingEvent(ctx, PN("1"), "m", "dv", "p").has_value());
  ASSERT_TRUE(otherStore().AddOutgoingEvent(ctx, PN("1"), "m", "dv", "p").has_value());
  // The inserts set their own times, so the rows are aged by hand; 0 is the epoch and old enough
  // for both clean-ups.
  ASSERT_TRUE(db_->Exec("UPDATE kolvanic_event_buffer SET insert_timestamp = 0;"
                        "UPDATE kolvanic_retry_buffer SET timestamp = 0;")
                  .has_value());
  ASSERT_TRUE(store().DeleteOldBufferedHashes(ctx).has_value());
  ASSERT_TRUE(store().DeleteOldOutgoingEvents(ctx).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_event_buffer"), 0);
  // The row left is the second device's, since only the first device ran its clean-up.
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_retry_buffer"), 1);

  ASSERT_TRUE(store().AddOutgoingEvent(ctx, LIDJID("9"), "m2", "dv", "first").has_value());
  // Same chat and id as the line before: the later format and plaintext replace the earlier ones.
  ASSERT_TRUE(store().AddOutgoingEvent(ctx, LIDJID("9"), "m2", "ox", "second").has_value());
  // The event was stored under the LID, which is passed here as the second address, so it is found
  // although the first does not match.
  auto out = store().GetOutgoingEvent(ctx, PN("1"), LIDJID("9"), "m2");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, (std::pair<std::string, std::string>{"ox", "second"}));
  auto missing = store().GetOutgoingEvent(ctx, PN("1"), LIDJID("9"), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::Is(missing.error(), platform::sql::ErrNoRows));

  // A decryption transaction commits the buffer insert with the session update, or neither.
  ASSERT_TRUE(store().PutBufferedEvent(ctx, hash, "kept", Time{}).has_value());
  auto st = store().DoDecryptionTxn(ctx, [&](const platform::Context& tx) -> platform::Status {
    // Uses tx, so this write belongs to the transaction and has to vanish when the next call
    // fails.
    if (auto s = store().PutSession(tx, "1:0", "ratchet"); !s) return s;
    return store().PutBufferedEvent(tx, hash, "dup", Time{});  // the hash is taken: fails
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(*store().HasSession(ctx, "1:0"));

  EXPECT_EQ(*store().GetNCTSalt(ctx), std::nullopt);
  ASSERT_TRUE(store().PutNCTSalt(ctx, "s1").has_value());
  // A device has one salt, and the second put replaces the first.
  ASSERT_TRUE(store().PutNCTSalt(ctx, "s2").has_value());
  EXPECT_EQ(*store().GetNCTSalt(ctx), "s2");
  EXPECT_EQ(*otherStore().GetNCTSalt(ctx), std::nullopt);
  ASSERT_TRUE(store().DeleteNCTSalt(ctx).has_value());
  EXPECT_EQ(*store().GetNCTSalt(ctx), std::nullopt);
}

TEST_F(SQLStoreTest, AppState) {
  const auto ctx = Background();
  // The third value decides: 5 after 10 is ignored, 11 replaces.
  ASSERT_TRUE(store().PutAppStateSyncKey(ctx, "k", {"d1", "f1", 10}).has_value());
  ASSERT_TRUE(store().PutAppStateSyncKey(ctx, "k", {"d0", "f0", 5}).has_value());
  EXPECT_EQ(**store().GetAppStateSyncKey(ctx, "k"), (AppStateSyncKey{"d1", "f1", 10}));
  ASSERT_TRUE(store().PutAppStateSyncKey(ctx, "k", {"d2", "f2", 11}).has_value());
  EXPECT_EQ(**store().GetAppStateSyncKey(ctx, "k"), (AppStateSyncKey{"d2", "f2", 11}));
  EXPECT_FALSE(store().GetAppStateSyncKey(ctx, "none")->has_value());

  auto empty = store().GetAppStateVersion(ctx, "regular");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (std::pair<uint64_t, std::string>{0, std::string(128, '\0')}));
  ASSERT_TRUE(store().PutAppStateVersion(ctx, "regular", 3, std::string(128, 'h')).has_value());
  std::vector<AppStateMutationMAC> macs;
  for (int i = 0; i < 450; ++i) {
    // The first two bytes carry i in base 256, so all 450 indexes differ: i = 300 gives 44 and 1.
    std::string index(32, 'i');
    index[0] = static_cast<char>(i % 256);
    index[1] = static_cast<char>(i / 256);
    macs.push_back({index, std::string(32, 'v')});
  }
  ASSERT_TRUE(store().PutAppStateMutationMACs(ctx, "regular", 3, macs).has_value());
  // Index 0 now has been written at versions 3 and 4, and the lookup has to give the later value.
  ASSERT_TRUE(store().PutAppStateMutationMACs(ctx, "regular", 4, {{macs[0].IndexMAC, std::string(32, 'w')}}).has_value());
  EXPECT_EQ(**store().GetAppStateMutationMAC(ctx, "regular", macs[0].IndexMAC), std::string(32, 'w'));
  ASSERT_TRUE(store().DeleteAppStateMutationMACs(ctx, "regular", {macs[0].IndexMAC, macs[1].IndexMAC}).has_value());
  // 450 indexes less the two deleted leave 448, so nothing of index 0 remains from either version.
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_app_state_mutation_macs"), 448);
  ASSERT_TRUE(store().DeleteAppStateVersion(ctx, "regular").has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM kolvanic_app_state_mutation_macs"), 0);

  // Version 0 is put in directly to get a saved row that the store must refuse, unlike the missing
  // row above, which is a valid start.
  ASSERT_TRUE(db_->Exec("INSERT INTO kolvanic_app_state_version VALUES ('42:7@zdr', 'bad', 0, zeroblob(128))").has_value());
  auto bad = store().GetAppStateVersion(ctx, "bad");
  ASSERT_FALSE(bad.has_value());
  // The hash is printed in hex, two digits a byte, so 128 zero bytes become 256 zeros.
  EXPECT_EQ(bad.error().Text(), "invalid saved app state version 0 for name bad (hash " + std::string(256, '0') + ")");
}

}  // namespace
}  // namespace kolvanic::store::sqlstore
