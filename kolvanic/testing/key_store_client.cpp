/*
 * Gives each test an unconnected client on a device saved in a key store, and keeps whole copies
 * of the events it raises.
 */
#include "kolvanic/testing/key_store_client.h"

namespace kolvanic::testing {

KeyStoreClientTest::KeyStoreClientTest() = default;
KeyStoreClientTest::~KeyStoreClientTest() = default;

void KeyStoreClientTest::SetUp() {
  KeyStoreTest::SetUp();
  device_ = SavedDevice(store::sqlstore::testing::Zdr("1", 2));
  ASSERT_TRUE(device_);
  MakeClient();
}

void KeyStoreClientTest::TearDown() { client_.reset(); }

void KeyStoreClientTest::MakeClient() {
  // Without this, the assignment below would destroy the old client only after the new one was
  // built, leaving two on the same device for a while.
  client_.reset();
  Client::Options options;
  options.Handshake.Clock = clock_;
  auto log = util::log::Structured(platform::log::Logger(sink_, platform::log::Level::kDebug));
  client_ = Client::NewClient(device_, std::move(log), std::move(options));
  client_->AddEventHandler([this](const events::Event& e) {
    std::lock_guard lock(eventsMu_);
    events_.push_back(e);
  });
}

std::vector<events::Event> KeyStoreClientTest::Events() {
  std::lock_guard lock(eventsMu_);
  return events_;
}

}  // namespace kolvanic::testing
