// Test party (tests only): a second Signal device on a key store of its own
// in memory. It hands out its pre-key bundle, starts sessions from other
// devices' bundles, encrypts one-to-one ("pkmsg", "msg") and group ("skmsg")
// children with the sender-key distribution message that goes with them, and
// decrypts what another device sends it.
#pragma once

#include <signal/session_pre_key.h>

#include <memory>
#include <string>

#include "kolvanic/binary/node.h"
#include "kolvanic/signal/store.h"
#include "kolvanic/store/device.h"
#include "kolvanic/store/sqlstore/fixture_test.h"
#include "platform/base/error.h"

namespace kolvanic::testing {

// The pre-key bundle of `device` with a one-time pre-key fresh from its store
// (its ID in `preKeyID` when asked for).
platform::Result<signal::Ref<session_pre_key_bundle>> BundleOf(store::Device& device, uint32_t* preKeyID = nullptr);

// Saves a sender's distribution message for `group` in `receiver`'s store,
// as a group member does before it can read the sender's group messages.
platform::Status ProcessDistribution(store::Device& receiver, const types::JID& group, const types::JID& sender,
                                     const std::string& distribution);

// A "pkmsg" child as a forger sends it: the last byte of its inner
// message's MAC flipped, so that only the decryption proper fails.
binary::Node WithBrokenMAC(binary::Node child);

class SignalPeer {
 public:
  // A registered device `jid` with fresh keys on its own key store.
  static platform::Result<std::unique_ptr<SignalPeer>> New(const types::JID& jid);
  // The same party over a device of another store, such as the client's own
  // (for what the client itself cannot send yet).
  static std::unique_ptr<SignalPeer> Over(std::shared_ptr<store::Device> device);

  const types::JID& JID() const { return jid_; }
  const std::shared_ptr<store::Device>& Device() const { return device_; }
  platform::Result<signal::Ref<session_pre_key_bundle>> Bundle(uint32_t* preKeyID = nullptr) {
    return BundleOf(*device_, preKeyID);
  }

  // Starts a session with `to` from its bundle: the next child to it is a "pkmsg".
  platform::Status StartSession(const types::JID& to, session_pre_key_bundle* bundle);
  // The "enc" child with `plaintext` (padded unless told not to) for `to`:
  // "pkmsg" until `to` answered, then "msg"; "v" is `version`.
  platform::Result<binary::Node> EncryptDM(const types::JID& to, const std::string& plaintext, int version = 2,
                                           bool pad = true);
  // This device's sender-key distribution message for `group` (made on first use).
  platform::Result<std::string> DistributionMessage(const types::JID& group);
  // The "skmsg" child with `plaintext` for `group`.
  platform::Result<binary::Node> EncryptGroup(const types::JID& group, const std::string& plaintext, int version = 2,
                                              bool pad = true);
  // The plaintext (padding removed) of a one-to-one child from `from`.
  platform::Result<std::string> DecryptDM(const types::JID& from, const binary::Node& child);
  // The plaintext (padding removed) of `from`'s "skmsg" child for `group`;
  // its distribution message must have been processed before.
  platform::Result<std::string> DecryptGroup(const types::JID& group, const types::JID& from, const binary::Node& child);

 private:
  SignalPeer(types::JID jid, store::sqlstore::testing::MemoryKeyStore keys, std::shared_ptr<store::Device> device);

  types::JID jid_;
  store::sqlstore::testing::MemoryKeyStore keys_;
  std::shared_ptr<store::Device> device_;
  signal::Store store_;
};

}  // namespace kolvanic::testing
