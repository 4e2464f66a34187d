// Shared test fixture of the key store: an upgraded in-memory key store and a saved device.
#pragma once

#include <gtest/gtest.h>

#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/store/sqlstore/container.h"
#include "kolvanic/store/sqlstore/sqlstore.h"
#include "platform/sql/query.h"
#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore::testing {

inline types::JID PN(const std::string& user, uint16_t device = 0) {
  return types::JID{user, 0, device, 0, std::string(types::DefaultUserServer)};
}
inline types::JID LIDJID(const std::string& user, uint16_t device = 0) {
  return types::JID{user, 0, device, 0, std::string(types::HiddenUserServer)};
}
inline types::JID Zdr(const std::string& user, uint16_t device) {
  return types::JID{user, 0, device, 0, std::string(types::ZedadoradServer)};
}

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sql::OpenOptions opts;
    opts.wal = false;
    opts.foreign_keys = true;
    auto db = platform::sql::Database::Open(":memory:", opts);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::shared_ptr<platform::sql::Database>(std::move(*db));
    container_ = Container::NewWithDB(db_, "sqlite", platform::log::Logger(sink_));
    auto st = container_->Upgrade(platform::Background());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  // A new device registered as `jid` and saved.
  std::shared_ptr<Device> SavedDevice(const types::JID& jid) {
    auto d = container_->NewDevice();
    d->SetID(jid);
    d->Account = std::make_shared<OXAdv::ADVSignedDeviceIdentity>();
    d->Account->set_details("");
    d->Account->set_accountsignaturekey(std::string(32, '\0'));
    d->Account->set_accountsignature(std::string(64, '\0'));
    d->Account->set_devicesignature(std::string(64, '\0'));
    auto st = d->Save(platform::Background());
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return d;
  }

  int64_t Count(const std::string& query) {
    auto n = platform::sql::QueryRow(platform::Background(), *db_, query,
                                     [](const platform::sql::Statement& s) -> platform::Result<int64_t> {
                                       return s.ColumnInt64(0);
                                     });
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(-1);
  }

  std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<platform::sql::Database> db_;
  std::shared_ptr<Container> container_;
};

}  // namespace kolvanic::store::sqlstore::testing
