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

class KeyStoreClientTest : public store::sqlstore::testing::KeyStoreTest {
 protected:
  void SetUp() override {
    KeyStoreTest::SetUp();
    device_ = SavedDevice(store::sqlstore::testing::Zdr("1", 2));
    ASSERT_TRUE(device_);
    MakeClient();
  }

  void TearDown() override { client_.reset(); }

  // A new client for device_ (the old one, if any, goes first and joins its tasks).
  void MakeClient() {
    client_.reset();
    Client::Options options;
    options.Handshake.Clock = clock_;
    auto log = util::log::Structured(platform::log::Logger(sink_, platform::log::Level::kDebug));
    client_ = Client::NewClient(device_, std::move(log), std::move(options));
    client_->AddEventHandler([this](const types::events::Event& e) {
      std::lock_guard lock(eventsMu_);
      events_.push_back(e);
    });
  }

  std::vector<types::events::Event> Events() {
    std::lock_guard lock(eventsMu_);
    return events_;
  }

  types::JID Self() const { return *device_->ID(); }

  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)), false);
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<Client> client_;

 private:
  std::mutex eventsMu_;
  std::vector<types::events::Event> events_;  // guarded by eventsMu_
};

}  // namespace kolvanic::testing
