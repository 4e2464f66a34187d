// The fake-service test with its device saved in an in-memory key store, for
// client tests that need real Signal sessions, pre-keys and identities.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "kolvanic/store/sqlstore/fixture_test.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/signal_peer.h"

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

  // A Signal device whose bundle the service hands out.
  SignalPeer& Peer(const types::JID& device) {
    auto p = SignalPeer::New(device);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    service_.ServeBundle(device, (*p)->Device());
    auto& slot = peers_[device];
    slot = std::move(*p);
    return *slot;
  }
  // Sends `receipt` and waits until its ack went out; gives the "message"
  // stanzas that went out meanwhile.
  std::vector<binary::Node> Deliver(const binary::Node& receipt) {
    const size_t from = service_.Stanzas().size();
    Send(receipt);
    const std::string id = Attr(receipt, "id");
    std::vector<binary::Node> got;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          got.clear();
          bool acked = false;
          auto all = service_.Stanzas();
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].Tag == "ack" && Attr(all[i], "class") == "receipt" && Attr(all[i], "id") == id) acked = true;
            if (all[i].Tag == "message") got.push_back(all[i]);
          }
          return acked;
        },
        "the retry receipt was acked"));
    return got;
  }

  store::sqlstore::testing::MemoryKeyStore keys_;
  std::map<types::JID, std::unique_ptr<SignalPeer>> peers_;
};

}  // namespace kolvanic::testing
