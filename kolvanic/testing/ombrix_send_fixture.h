// Test fixture (tests only): a client without a Zedadorad configuration,
// registered as a phone-number device with a LID, on a real key store and
// connected to the test service, for the Ombrix-format sends. Devices of
// other users and of the own account are SignalPeers whose bundles the
// service hands out; device lists and groups are put into the client's
// caches, and the peers read the "to" nodes they are given.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/key_store_fixture.h"
#include "kolvanic/testing/signal_peer.h"

namespace kolvanic::testing {

inline const types::JID kOmbrixOwnPN = PN("1000", 2);
inline const types::JID kOmbrixOwnLID = LID("900", 2);

// "key=value ..." of a node's attributes, sorted by key.
inline std::string AttrText(const binary::Node& n) {
  std::string out;
  for (const auto& [k, v] : n.Attrs) out += (out.empty() ? "" : " ") + k + "=" + binary::ValueText(v);
  return out;
}
inline std::vector<std::string> ChildTags(const binary::Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}
inline std::string BytesOf(const binary::Node& n) {
  const auto* b = std::get_if<binary::Bytes>(&n.Content);
  return b ? b->data : "";
}
inline std::string Texts(const std::vector<types::JID>& jids) {
  std::string out;
  for (const auto& j : jids) out += (out.empty() ? "" : " ") + j.String();
  return out;
}

class OmbrixSendTest : public KeyStoreServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(kOmbrixOwnPN));
    device_->SetLID(kOmbrixOwnLID);
    MakeClient();
    ConnectAndLogIn();
    // The connection is up; from here on the client sends as one without
    // a Zedadorad configuration.
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
  }

  void Devices(const types::JID& user, std::vector<types::JID> devices) {
    std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
    ClientTestPeer(*client_).userDevicesCache()[user] = deviceCache{std::move(devices), ""};
  }
  bool DevicesCached(const types::JID& user) {
    std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
    return ClientTestPeer(*client_).userDevicesCache().contains(user);
  }
  void Group(const types::JID& group, std::vector<types::JID> members, std::string addressingMode = "",
             bool announcement = false) {
    ClientTestPeer(*client_).groupCache().Put(group, std::make_shared<const groupMetaCache>(
        groupMetaCache{std::move(addressingMode), announcement, std::move(members)}));
  }
  bool GroupCached(const types::JID& group) {
    return ClientTestPeer(*client_).groupCache().Find(group) != nullptr;
  }

  // The "message" stanzas the service received.
  std::vector<binary::Node> Messages() {
    std::vector<binary::Node> out;
    for (const auto& n : service_.Stanzas()) {
      if (n.Tag == "message") out.push_back(n);
    }
    return out;
  }
  // The "jid" of each "to" node inside `parent` ("participants" or "bot").
  static std::vector<std::string> Addressed(const binary::Node& parent) {
    std::vector<std::string> out;
    for (const auto& to : parent.GetChildren()) out.push_back(Attr(to, "jid"));
    return out;
  }
  // The message `device` reads from its "to" node inside `parent`.
  OXE2E::Message Open(const binary::Node& parent, const types::JID& device) {
    OXE2E::Message m;
    for (const auto& to : parent.GetChildren()) {
      if (Attr(to, "jid") != device.String()) continue;
      auto plain = peers_.at(device)->DecryptDM(kOmbrixOwnPN, to.GetChildByTag("enc"));
      EXPECT_TRUE(plain.has_value()) << device.String() << ": " << plain.error().Text();
      EXPECT_TRUE(m.ParseFromString(plain.value_or(""))) << device.String();
      return m;
    }
    ADD_FAILURE() << "no node for " << device.String();
    return m;
  }

};

}  // namespace kolvanic::testing
