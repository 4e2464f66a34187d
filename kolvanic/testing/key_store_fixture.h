// The fake-service test with its device saved in an in-memory key store, for
// client tests that need real Signal sessions, pre-keys and identities.
#pragma once

#include "kolvanic/store/sqlstore/fixture_test.h"
#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic::testing {

class KeyStoreServiceTest : public FakeServiceTest {
 protected:
  // Replaces the fixture's device with a new one registered as `self` and
  // saved in a fresh in-memory key store. Call before MakeClient().
  void UseKeyStore(const types::JID& self) {
    auto keys = store::sqlstore::testing::OpenMemoryKeyStore(platform::log::Logger(sink_));
    ASSERT_TRUE(keys.has_value()) << keys.error().Text();
    keys_ = std::move(*keys);
    auto device = store::sqlstore::testing::SaveNewDevice(*keys_.container, self);
    ASSERT_TRUE(device.has_value()) << device.error().Text();
    device_ = *device;
  }

  store::sqlstore::testing::MemoryKeyStore keys_;
};

}  // namespace kolvanic::testing
