// Test fixture (tests only): a client on the test service whose device can
// be paired again, with stores that record (and can refuse) what a pairing
// writes, every event kept whole, and a test primary device that signs this
// device's identity the way an account's phone does.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kolvanic/pairing.h"
#include "kolvanic/testing/notification_fixture.h"
#include "platform/crypto/crypto.h"

namespace kolvanic::testing::pairing {

using binary::Node;

class PairingStore : public RecordingStore {
 public:
  platform::Status PutIdentity(const platform::Context&, const std::string& address, std::string_view key) override {
    std::lock_guard lock(mu);
    if (failIdentity) return platform::Fail("identities are locked");
    identities[address] = std::string(key);
    return platform::Ok();
  }
  std::atomic<bool> failIdentity{false};
  std::map<std::string, std::string> identities;  // guarded by mu
};

class PairingContainer : public CountingContainer {
 public:
  platform::Status PutDevice(const platform::Context&, store::Device&) override {
    ++puts;
    return failPut ? platform::Fail("disk is full") : platform::Ok();
  }
  std::atomic<bool> failPut{false};
};

// What the test primary puts into a pair success.
struct PrimaryOptions {
  bool hostedAccount = false;         // the container's account type (and HMAC prefix)
  bool hmacWithoutHostedPrefix = false;
  bool hostedDevice = false;          // the details' device type (and account signature prefix)
  size_t accountKeySize = 32;
  bool signWithOtherKey = false;
  bool tamperDetails = false;         // a byte of the details changed after the HMAC
  uint32_t keyIndex = 7;
};

// The account's main device: signs the identity of the device being paired
// and wraps it with the HMAC under the pairing secret.
struct TestPrimary {
  std::shared_ptr<util::keys::KeyPair> account = util::keys::NewKeyPair();

  std::string Container(const util::keys::KeyPair& deviceIdentity, const std::string& advSecret,
                        const PrimaryOptions& o = {}) const {
    OXAdv::ADVDeviceIdentity details;
    details.set_rawid(1);
    details.set_timestamp(1700000000);
    details.set_keyindex(o.keyIndex);
    if (o.hostedDevice) details.set_devicetype(OXAdv::HOSTED);
    OXAdv::ADVSignedDeviceIdentity signedIdentity;
    signedIdentity.set_details(details.SerializeAsString());
    std::string key = account->Pub;
    key.resize(o.accountKeySize, 'k');
    signedIdentity.set_accountsignaturekey(key);
    std::string message(o.hostedDevice ? std::string("\x06\x05", 2) : std::string("\x06\x00", 2));
    message += signedIdentity.details() + deviceIdentity.Pub;
    const auto signer = o.signWithOtherKey ? util::keys::NewKeyPair() : account;
    signedIdentity.set_accountsignature(util::keys::CurveSign(signer->Priv, message));
    OXAdv::ADVSignedDeviceIdentityHMAC container;
    container.set_details(signedIdentity.SerializeAsString());
    if (o.hostedAccount) container.set_accounttype(OXAdv::HOSTED);
    const std::string prefix = o.hostedAccount && !o.hmacWithoutHostedPrefix ? std::string("\x06\x05", 2) : "";
    container.set_hmac(platform::crypto::HmacSha256(advSecret, prefix + container.details()));
    if (o.tamperDetails) {
      std::string d = container.details();
      d.back() ^= 1;
      container.set_details(d);
    }
    return container.SerializeAsString();
  }
};

inline types::JID PairedPN() { return PN("15550001111", 3); }
inline types::JID PairedLID() { return LID("777", 3); }

// A "pair-success" iq from the server.
inline Node PairSuccessNode(const std::string& id, const std::string& container, const std::string& props = "") {
  binary::AttrMap attrs{{"from", types::ServiceJID}, {"type", std::string("set")}, {"t", std::string("1700000100")}};
  if (!id.empty()) attrs["id"] = id;
  std::vector<Node> children{Node{"device-identity", {}, binary::Bytes{container}},
                             Node{"biz", {{"name", std::string("Corner Shop")}}, {}},
                             Node{"device", {{"jid", PairedPN()}, {"lid", PairedLID()}}, {}},
                             Node{"platform", {{"name", std::string("smbi")}}, {}}};
  if (!props.empty()) children.push_back(Node{"client-props", {}, binary::Bytes{props}});
  return Node{"iq", std::move(attrs), std::vector<Node>{Node{"pair-success", {}, std::move(children)}}};
}

class PairingTest : public FakeServiceTest {
 public:
  void SetUp() override {
    FakeServiceTest::SetUp();
    Fresh();
  }
  void TearDown() override { FakeServiceTest::TearDown(); }

  // A new device (with an address) and a new client for it, not connected.
  void Fresh() {
    store_ = std::make_shared<PairingStore>();
    pairingContainer_ = std::make_shared<PairingContainer>();
    device_ = std::make_shared<store::Device>();
    device_->Bind(store_, store_, pairingContainer_);
    device_->NoiseKey = util::keys::NewKeyPair();
    device_->IdentityKey = util::keys::NewKeyPair();
    device_->SignedPreKey = device_->IdentityKey->CreateSignedPreKey(1);
    device_->RegistrationID = 4242;
    device_->SetAdvSecretKey(std::string(32, 'a'));
    device_->SetID(types::JID{"1", 0, 2, 0, std::string(types::ZedadoradServer)});
    MakeClient();
    {
      std::lock_guard lock(fullMu_);
      full_.clear();
    }
    client_->AddEventHandler([this](const events::Event& e) {
      std::lock_guard lock(fullMu_);
      full_.push_back(e);
    });
  }

  template <class E>
  std::vector<E> Of() {
    std::lock_guard lock(fullMu_);
    std::vector<E> out;
    for (const auto& e : full_) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  template <class E>
  ::testing::AssertionResult WaitFor(size_t n = 1) {
    return testkit::WaitUntil([&] { return Of<E>().size() >= n; }, std::string(E::TypeName));
  }
  size_t AllEvents() {
    std::lock_guard lock(fullMu_);
    return full_.size();
  }

  // The "iq" stanzas of the latest connection that carry no namespace (answers
  // and pairing stanzas the client sent).
  std::vector<Node> SentIQs() {
    std::vector<Node> out;
    for (const auto& f : server_.Frames()) {
      auto n = Decode(f);
      if (n && n->Tag == "iq" && Attr(*n, "xmlns").empty()) out.push_back(*n);
    }
    return out;
  }

  std::shared_ptr<PairingStore> store_;
  std::shared_ptr<PairingContainer> pairingContainer_;

 private:
  std::mutex fullMu_;
  std::vector<events::Event> full_;  // guarded by fullMu_
};

}  // namespace kolvanic::testing::pairing
