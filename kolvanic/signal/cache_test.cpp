// The session cache and the adapter's answers for absent and broken rows,
// against an in-memory session store that counts its writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal/session_state.h>

#include "kolvanic/signal/store.h"
#include "platform/log/context_logger.h"

namespace kolvanic::signal {
namespace {

using ::testing::HasSubstr;

// Overrides just the session calls; the other store operations stay with NoopStore. Single writes,
// batch writes and batch reads have separate counters, so a test can tell which path a session
// took and not merely where it ended up.
class MemoryStore : public store::NoopStore {
 public:
  std::map<std::string, std::string> sessions;
  int putSession = 0;
  int putMany = 0;
  int getMany = 0;
  // While set, batch writes fail before touching the rows. It stays set until the test resets it,
  // so a retry needs an explicit reset().
  std::optional<platform::Error> failPutMany;

  Result<store::OptBytes> GetSession(const Context&, const std::string& a) override {
    auto it = sessions.find(a);
    if (it == sessions.end()) return store::OptBytes{};
    return store::OptBytes{it->second};
  }
  Result<bool> HasSession(const Context&, const std::string& a) override { return sessions.contains(a); }
  Result<std::map<std::string, store::OptBytes>> GetManySessions(const Context&,
                                                                 const std::vector<std::string>& as) override {
    ++getMany;
    std::map<std::string, store::OptBytes> out;
    for (const auto& a : as) {
      auto it = sessions.find(a);
      // Each requested address gets an entry, and a missing row becomes an empty optional. This is
      // how WithCachedSessions can report "2:0" as false when just "1:0" and "3:0" are stored.
      out[a] = it == sessions.end() ? store::OptBytes{} : store::OptBytes{it->second};
    }
    return out;
  }
  Status PutSession(const Context&, const std::string& a, std::string_view s) override {
    ++putSession;
    sessions[a] = std::string(s);
    return platform::Ok();
  }
  Status PutManySessions(const Context&, const std::map<std::string, std::string>& many) override {
    // Counted before the failure check, so one failed attempt and one good one add up to 2.
    ++putMany;
    if (failPutMany) return platform::Fail(*failPutMany);
    for (const auto& [a, s] : many) sessions[a] = s;
    return platform::Ok();
  }
};

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity key must exist first because it signs the pre-key. store_ was already built
    // from device_ when this runs, but it shares the device and so sees the keys and stores set
    // here.
    device_->IdentityKey = util::keys::NewKeyPair();
    device_->SignedPreKey = device_->IdentityKey->CreateSignedPreKey(1);
    device_->SetAllStores(mem_);
  }

  // A real record as the library leaves it: one with a session state.
  SessionRecord SomeSession(uint32_t registration) {
    auto record = NewSessionRecord();
    // The state belongs to the record, so the setters below change the record that is returned.
    // The registration id serves as a marker: tests read it back to tell which session they got.
    session_state* state = session_record_get_state(record.get());
    session_state_set_session_version(state, 3);
    session_state_set_local_registration_id(state, registration);
    return record;
  }
  // Comparing stored rows with this text relies on two sessions built from the same registration
  // id encoding identically.
  std::string Json(uint32_t registration) { return *EncodeSession(SomeSession(registration)); }

  const Context ctx = platform::Background();
  std::shared_ptr<store::Device> device_ = std::make_shared<store::Device>();
  std::shared_ptr<MemoryStore> mem_ = std::make_shared<MemoryStore>();
  // Must stay declared after device_, since members are initialized in declaration order and this
  // one is built from it.
  Store store_{device_};
};

TEST_F(SessionCacheTest, WithoutACacheSessionsGoStraightToTheStore) {
  const SignalAddress a{"123", 0};
  auto fresh = store_.LoadSession(ctx, a);
  ASSERT_TRUE(fresh.has_value());
  // A missing row is not an error: the load succeeds with a fresh record, which the caller can
  // tell apart by this check.
  EXPECT_TRUE(session_record_is_fresh(fresh->get()));

  ASSERT_TRUE(store_.StoreSession(ctx, a, SomeSession(42)).has_value());
  EXPECT_EQ(mem_->putSession, 1);
  EXPECT_EQ(mem_->sessions.at("123:0"), Json(42));
  auto loaded = store_.LoadSession(ctx, a);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(session_state_get_local_registration_id(session_record_get_state(loaded->get())), 42u);

  // An address only the cache of another context knows is not "contained".
  auto [found, cached] = *store_.WithCachedSessions(ctx, {"9:0"});
  ASSERT_TRUE(store_.StoreSession(cached, {"9", 0}, SomeSession(1)).has_value());
  // False even through the context whose cache holds the session, because the write has not
  // reached mem_. A pending session counts as contained once it is written back.
  EXPECT_FALSE(*store_.ContainsSession(cached, {"9", 0}));
  EXPECT_TRUE(*store_.ContainsSession(ctx, a));
}

TEST_F(SessionCacheTest, CacheTellsFoundAndWritesBackDirtyRecordsInOneTransaction) {
  mem_->sessions["1:0"] = Json(1);
  mem_->sessions["3:0"] = Json(3);
  auto filled = store_.WithCachedSessions(ctx, {"1:0", "2:0", "3:0"});
  ASSERT_TRUE(filled.has_value());
  auto [found, cached] = *filled;
  EXPECT_EQ(found, (std::map<std::string, bool>{{"1:0", true}, {"2:0", false}, {"3:0", true}}));
  EXPECT_EQ(mem_->getMany, 1);

  // The fresh record of an unstored address is the same object every time.
  auto a = *store_.LoadSession(cached, {"2", 0});
  auto b = *store_.LoadSession(cached, {"2", 0});
  // Both loads yield one shared record, so a change made through one pointer is visible through
  // the other.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(session_record_is_fresh(a.get()));

  // Stored through the cache: nothing written until the write-back.
  ASSERT_TRUE(store_.StoreSession(cached, {"2", 0}, SomeSession(20)).has_value());
  // Unlike "2:0", this address already has a row. The cache now holds 30 while the store keeps 3,
  // and a load through the cached context must return the pending 30.
  ASSERT_TRUE(store_.StoreSession(cached, {"3", 0}, SomeSession(30)).has_value());
  EXPECT_EQ(mem_->putSession, 0);
  EXPECT_FALSE(mem_->sessions.contains("2:0"));
  EXPECT_EQ(mem_->sessions.at("3:0"), Json(3));
  EXPECT_EQ(session_state_get_local_registration_id(
                session_record_get_state(store_.LoadSession(cached, {"3", 0})->get())),
            30u);

  // A failed write-back keeps the cache as it was; the next one writes both.
  mem_->failPutMany = platform::Error("disk full");
  auto failed = store_.PutCachedSessions(cached);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to store cached sessions: disk full");
  mem_->failPutMany.reset();
  ASSERT_TRUE(store_.PutCachedSessions(cached).has_value());
  EXPECT_EQ(mem_->putMany, 2);
  EXPECT_EQ(mem_->putSession, 0);
  EXPECT_EQ(mem_->sessions.at("2:0"), Json(20));
  EXPECT_EQ(mem_->sessions.at("3:0"), Json(30));
  EXPECT_EQ(mem_->sessions.at("1:0"), Json(1)) << "a clean entry is not written";

  // The emptied cache stays in the context: reads go to the store, writes to the cache.
  EXPECT_EQ(session_state_get_local_registration_id(
                session_record_get_state(store_.LoadSession(cached, {"1", 0})->get())),
            1u);
  // The write-back above emptied the cache, so this makes a new entry for "1:0". The row keeps 1
  // until the next write-back turns it into 10.
  ASSERT_TRUE(store_.StoreSession(cached, {"1", 0}, SomeSession(10)).has_value());
  EXPECT_EQ(mem_->sessions.at("1:0"), Json(1));
  ASSERT_TRUE(store_.PutCachedSessions(cached).has_value());
  EXPECT_EQ(mem_->sessions.at("1:0"), Json(10));
}

TEST_F(SessionCacheTest, WriteBackWithoutChangesWritesNothing) {
  mem_->sessions["1:0"] = Json(1);
  auto [found, cached] = *store_.WithCachedSessions(ctx, {"1:0"});
  ASSERT_TRUE(store_.PutCachedSessions(cached).has_value());
  EXPECT_EQ(mem_->putMany, 0);
  EXPECT_EQ(mem_->putSession, 0);
  // A context without a cache, and an empty address list, change nothing either.
  ASSERT_TRUE(store_.PutCachedSessions(ctx).has_value());
  auto none = store_.WithCachedSessions(ctx, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->first.empty());
  // Still 1 from the first prefetch: the empty address list did not query the store.
  EXPECT_EQ(mem_->getMany, 1);
}

TEST_F(SessionCacheTest, UndecodableStoredSessionIsLoggedAndLeftOut) {
  mem_->sessions["1:0"] = "{not json";
  mem_->sessions["2:0"] = Json(2);
  auto sink = std::make_shared<platform::log::MemorySink>();
  const Context logged = platform::log::WithLogger(ctx, platform::log::Logger(sink));
  auto [found, cached] = *store_.WithCachedSessions(logged, {"1:0", "2:0"});
  // The broken row is absent from the map rather than false, so callers can tell it from an
  // address with no row, which would be listed as false.
  EXPECT_EQ(found, (std::map<std::string, bool>{{"2:0", true}}));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("level":"error")"));
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("address":"1:0")"));
  EXPECT_THAT(sink->Lines()[0], HasSubstr("Failed to deserialize session"));

  // The broken entry was not cached either, so this load goes to the store, meets the same bad
  // text and returns an error instead of a fresh record.
  auto load = store_.LoadSession(cached, {"1", 0});
  ASSERT_FALSE(load.has_value());
  EXPECT_THAT(load.error().Text(), ::testing::StartsWith("failed to deserialize session with 1:0: "));
}

TEST_F(SessionCacheTest, SessionlessStoreKeepsNoSessionAndPassesTheRestOn) {
  mem_->sessions["1:0"] = Json(1);
  sessionlessSignalStore sessionless(device_);
  // Dropping the session still reports success, so the caller carries on as if it were stored. The
  // row keeps 1, not 5.
  ASSERT_TRUE(sessionless.StoreSession(ctx, {"1", 0}, SomeSession(5)).has_value());
  ASSERT_TRUE(sessionless.StoreSession(ctx, {"2", 0}, SomeSession(6)).has_value());
  EXPECT_EQ(mem_->putSession, 0);
  EXPECT_EQ(mem_->sessions.at("1:0"), Json(1));
  EXPECT_FALSE(mem_->sessions.contains("2:0"));
  EXPECT_EQ(session_state_get_local_registration_id(
                session_record_get_state(sessionless.LoadSession(ctx, {"1", 0})->get())),
            1u);
  // The library's store calls reach the same operations.
  auto bound = sessionless.Bind(ctx);
  // The fields are name, name length and device id, so this is the address "2:0" used above.
  const signal_protocol_address two{"2", 1, 0};
  EXPECT_EQ(signal_protocol_session_store_session(bound.get(), &two, SomeSession(7).get()), 0);
  EXPECT_FALSE(mem_->sessions.contains("2:0"));
  const signal_protocol_address one{"1", 1, 0};
  session_record* raw = nullptr;
  ASSERT_EQ(signal_protocol_session_load_session(bound.get(), &raw, &one), 0);
  // The library hands the loaded record to the caller, and Adopt takes over freeing it. raw stays
  // usable below as long as loaded is alive.
  auto loaded = Adopt(raw);
  EXPECT_EQ(session_state_get_local_registration_id(session_record_get_state(raw)), 1u);
}

TEST_F(SessionCacheTest, OnlyTheDevicesSignedPreKeyIsServed) {
  auto own = store_.LoadSignedPreKey(ctx, 1);
  ASSERT_TRUE(own.has_value());
  ASSERT_NE(*own, nullptr);
  EXPECT_EQ(session_signed_pre_key_get_id(own->get()), 1u);
  EXPECT_EQ(session_signed_pre_key_get_signature_len(own->get()), 64u);
  for (uint32_t id : {0u, 2u, 0xFFFFFFu}) {
    auto other = store_.LoadSignedPreKey(ctx, id);
    ASSERT_TRUE(other.has_value());
    // An unknown id is a successful load holding null, not an error, so callers must check both.
    // SetUp created id 1.
    EXPECT_EQ(*other, nullptr) << id;
  }
}

TEST_F(SessionCacheTest, DeletedDeviceFailsEveryOperationWithItsError) {
  // Replaces the stores after store_ was built; the change takes effect because store_ reaches
  // them through the shared device.
  device_->SetAllStores(std::make_shared<store::NoopStore>(store::ErrUseOfDeletedDevice));
  auto load = store_.LoadSession(ctx, {"1", 0});
  ASSERT_FALSE(load.has_value());
  // The added prefix and address change the text, but the original error can still be matched
  // through the wrapping.
  EXPECT_TRUE(platform::Is(load.error(), store::ErrUseOfDeletedDevice));
  EXPECT_EQ(load.error().Text(), "failed to load session with 1:0: invalid use of deleted device");
  auto sk = store_.StoreSenderKey(ctx, {"g", {"1", 2}}, NewSenderKeyRecord());
  ASSERT_FALSE(sk.has_value());
  EXPECT_EQ(sk.error().Text(), "failed to store sender key from 1:2 for g: invalid use of deleted device");
  auto prefetch = store_.WithCachedSessions(ctx, {"1:0"});
  // A failing query fails the whole prefetch, whereas a single undecodable row is just logged and
  // left out.
  ASSERT_FALSE(prefetch.has_value());
  EXPECT_EQ(prefetch.error().Text(), "failed to prefetch sessions: invalid use of deleted device");
}

}  // namespace
}  // namespace kolvanic::signal
