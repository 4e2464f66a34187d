// Pairings in progress: what a first link-code or passkey step leaves for
// the next, and the hook that has the last word on a pairing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/keys/keys.h"

namespace kolvanic {

// A link-code pairing that a first step started: the account, the
// companion's ephemeral X25519 pair, the code and the server's reference.
struct PhoneLinkingCache {
  types::JID jid;
  util::keys::KeyPair keyPair;
  std::string linkingCode;
  std::string pairingRef;
};
// A passkey pairing that a first step started. The continuation sets the
// encryption key while other tasks may hold the record.
struct PasskeyLinkingCache {
  util::keys::KeyPair keyPair;
  std::string companionNonce;
  std::string pairingRef;
  int32_t deviceType = 0;  // a companion-registration platform type
  std::string encryptionKey() const {
    std::lock_guard lock(mu);
    return encryptionKey_;
  }
  void setEncryptionKey(std::string key) {
    std::lock_guard lock(mu);
    encryptionKey_ = std::move(key);
  }

 private:
  mutable std::mutex mu;
  std::string encryptionKey_;  // guarded by mu
};
// Derived from the pairing secret a passkey prologue replaced.
struct PasskeyHandoffKey {
  std::string hmac;  // 32 bytes
  types::Time ts{};
};

// The last word on a pairing: (account, platform, business name) → accept.
using PrePairHook = std::function<bool(const types::JID&, const std::string&, const std::string&)>;

}  // namespace kolvanic
