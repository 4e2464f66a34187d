// Shared test fixture of the key store: an upgraded in-memory key store and a
// saved device (also used by the transport's test party).
#pragma once

#include <gtest/gtest.h>

#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/store/sqlstore/container.h"
#include "kolvanic/store/sqlstore/sqlstore.h"
#include "platform/sql/query.h"
#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore::testing {

// The device defaults to 0, and the two other numeric fields stay 0: PN("111", 3) is user 111,
// device 3 on DefaultUserServer.
inline types::JID PN(const std::string& user, uint16_t device = 0) {
  return types::JID{user, 0, device, 0, std::string(types::DefaultUserServer)};
}
inline types::JID LIDJID(const std::string& user, uint16_t device = 0) {
  return types::JID{user, 0, device, 0, std::string(types::HiddenUserServer)};
}
inline types::JID Zdr(const std::string& user, uint16_t device) {
  return types::JID{user, 0, device, 0, std::string(types::ZedadoradServer)};
}

// An upgraded key store in a database of its own in memory.
struct MemoryKeyStore {
  std::shared_ptr<platform::sql::Database> db;
  std::shared_ptr<Container> container;
};
inline platform::Result<MemoryKeyStore> OpenMemoryKeyStore(platform::log::Logger log) {
  platform::sql::OpenOptions opts;
  // SQLite keeps no write-ahead log for an in-memory database, so the option is off.
  opts.wal = false;
  opts.foreign_keys = true;
  auto db = platform::sql::Database::Open(":memory:", opts);
  if (!db) return platform::Fail(db.error());
  MemoryKeyStore out;
  // The container gets this same handle. Opening ":memory:" a second time would give a separate,
  // empty database, so a test that wants to see the container's rows must go through db.
  out.db = std::shared_ptr<platform::sql::Database>(std::move(*db));
  out.container = Container::NewWithDB(out.db, "sqlite", std::move(log));
  if (auto st = out.container->Upgrade(platform::Background()); !st) return platform::Fail(st.error());
  return out;
}

// A new device of `container` registered as `jid` and saved.
inline platform::Result<std::shared_ptr<Device>> SaveNewDevice(Container& container, const types::JID& jid) {
  auto d = container.NewDevice();
  d->SetID(jid);
  // Save gets an account with a 32-byte key and 64-byte signatures; the bytes are filler, since no
  // signing step runs here.
  d->Account = std::make_shared<OXAdv::ADVSignedDeviceIdentity>();
  d->Account->set_details("");
  d->Account->set_accountsignaturekey(std::string(32, '\0'));
  d->Account->set_accountsignature(std::string(64, '\0'));
  d->Account->set_devicesignature(std::string(64, '\0'));
  if (auto st = d->Save(platform::Background()); !st) return platform::Fail(st.error());
  return d;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture object for each test, so no rows or log lines carry over. The
    // logger writes to sink_, which lets a test read what the store logged.
    auto ks = OpenMemoryKeyStore(platform::log::Logger(sink_));
    ASSERT_TRUE(ks.has_value()) << ks.error().Text();
    db_ = ks->db;
    container_ = ks->container;
  }

  // A new device registered as `jid` and saved.
  std::shared_ptr<Device> SavedDevice(const types::JID& jid) {
    auto d = SaveNewDevice(*container_, jid);
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    // A failed save marks the test as failed without stopping it, and the caller then gets null.
    return d.value_or(nullptr);
  }

  int64_t Count(const std::string& query) {
    auto n = platform::sql::QueryRow(platform::Background(), *db_, query,
                                     [](const platform::sql::Statement& s) -> platform::Result<int64_t> {
                                       return s.ColumnInt64(0);
                                     });
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    // -1 follows a failed query; a count(*) is never negative, so it cannot pass for a real
    // result.
    return n.value_or(-1);
  }

  std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<platform::sql::Database> db_;
  std::shared_ptr<Container> container_;
};

}  // namespace kolvanic::store::sqlstore::testing
