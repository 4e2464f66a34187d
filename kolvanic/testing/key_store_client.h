// Test fixture (tests only): a client, not connected, whose device lives on a
// real key store in memory, running on a manual FakeClock, with its events
// and log records kept.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/store/sqlstore/fixture_test.h"
#include "platform/base/clock.h"
#include "platform/log/log.h"

namespace kolvanic::testing {

// Its functions are compiled once, in key_store_client.cpp: keeping whole
// events copies them, which takes code for every kind of event.
class KeyStoreClientTest : public store::sqlstore::testing::KeyStoreTest {
 protected:
  KeyStoreClientTest();
  ~KeyStoreClientTest() override;

  void SetUp() override;
  void TearDown() override;

  // A new client for device_ (the old one, if any, goes first and joins its tasks).
  void MakeClient();

  std::vector<events::Event> Events();

  types::JID Self() const { return *device_->ID(); }

  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)), false);
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<Client> client_;

 private:
  std::mutex eventsMu_;
  std::vector<events::Event> events_;  // guarded by eventsMu_
};

}  // namespace kolvanic::testing
