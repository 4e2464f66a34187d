// The device record: this client as one device of the account, with its key
// pairs, registration number, addresses, account facts and the handles of
// the stores that keep its per-device state. Also the package defaults (the
// client version, the default login payload, the device properties and the
// muted-forever time) and the login and registration payloads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kolvanic/store/store.h"
#include "kolvanic/util/log/log.h"

namespace OXAdv {
class ADVSignedDeviceIdentity;
}
namespace OXWebProtobufsOx6 {
class ClientPayload;
}
namespace OXCompanionReg {
class DeviceProps;
}

namespace kolvanic::store {

// "invalid use of deleted device"
extern const platform::Error ErrUseOfDeletedDevice;

// A client version: three numbers.
struct OXVersionContainer {
  uint32_t Primary = 0;
  uint32_t Secondary = 0;
  uint32_t Tertiary = 0;
  // "primary.secondary.tertiary" in decimal.
  std::string String() const;
  // MD5 of String(), 16 bytes.
  std::string Hash() const;
};

// 2.3000.1047769893; nothing changes it.
const OXVersionContainer& DefaultVersion();
// MD5 of the default version's text.
const std::string& DefaultVersionHash();
// The base login payload of the mode without a Zedadorad configuration.
const OXWebProtobufsOx6::ClientPayload& DefaultClientPayload();
const OXCompanionReg::DeviceProps& DefaultDeviceProps();
// The muted-forever time of the chat settings. 9999-12-31 is beyond this
// clock's range, so its latest time stands for it; stored as -1.
Time MuteForever();

class Device {
 public:
  Device();
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  util::log::LoggerPtr Log;
  std::shared_ptr<util::keys::KeyPair> NoiseKey;
  std::shared_ptr<util::keys::KeyPair> IdentityKey;
  std::shared_ptr<util::keys::PreKey> SignedPreKey;
  uint32_t RegistrationID = 0;
  std::shared_ptr<OXAdv::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;
  std::array<uint8_t, 16> DuduvuziUUID{};

  // The fields below change while other tasks read the record (the connect
  // success fills the LID, Delete clears the addresses and replaces the
  // stores), so they are read and written under the record's lock.

  // The device's own address; absent until registered.
  std::optional<JID> ID() const;
  void SetID(std::optional<JID> id);
  // The logical-user address; empty when unknown.
  JID LID() const;
  void SetLID(JID lid);
  // The 32-byte secret of the pairing HMAC; the pairing steps replace it on
  // tasks of their own while others read it.
  std::string AdvSecretKey() const;
  void SetAdvSecretKey(std::string secret);
  // Replaces the secret and gives the one it replaced.
  std::string ExchangeAdvSecretKey(std::string secret);
  bool Initialized() const;
  bool Deleted() const;

  std::shared_ptr<IdentityStore> Identities() const;
  std::shared_ptr<SessionStore> Sessions() const;
  std::shared_ptr<PreKeyStore> PreKeys() const;
  std::shared_ptr<SenderKeyStore> SenderKeys() const;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys() const;
  std::shared_ptr<AppStateStore> AppState() const;
  std::shared_ptr<ContactStore> Contacts() const;
  std::shared_ptr<ChatSettingsStore> ChatSettings() const;
  std::shared_ptr<MsgSecretStore> MsgSecrets() const;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens() const;
  std::shared_ptr<NCTSaltStore> NCTSalt() const;
  std::shared_ptr<store::EventBuffer> EventBuffer() const;
  std::shared_ptr<LIDStore> LIDs() const;
  std::shared_ptr<DeviceContainer> Container() const;

  // One object for all twelve per-device handles; LIDs and Container stay.
  void SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores);
  // Binds the record: the per-device stores, the shared LID map and its
  // container; marks it initialised.
  void Bind(std::shared_ptr<AllSessionSpecificStores> stores, std::shared_ptr<LIDStore> lids,
            std::shared_ptr<DeviceContainer> container);
  // Sets the container that saves and deletes an unbound record.
  void SetContainer(std::shared_ptr<DeviceContainer> container);

  // The handshake payload when the client has no payload callback. A present
  // but empty ID is a bug and throws std::logic_error.
  std::shared_ptr<OXWebProtobufsOx6::ClientPayload> GetClientPayload() const;
  std::shared_ptr<OXWebProtobufsOx6::ClientPayload> getLoginPayload() const;
  std::shared_ptr<OXWebProtobufsOx6::ClientPayload> getRegistrationPayload() const;

  // Stores the record through its container; ErrUseOfDeletedDevice once deleted.
  Status Save(const Context& ctx);
  // Deletes the stored record and turns this one into a deleted record whose
  // stores all fail with ErrUseOfDeletedDevice. Does nothing the second time.
  Status Delete(const Context& ctx);

  JID GetJID() const;
  JID GetLID() const;
  // The other address of a user: phone number -> LID and LID -> phone number;
  // the empty address for any other server.
  Result<JID> GetAltJID(const Context& ctx, const JID& jid) const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<JID> id_;
  JID lid_;
  std::string advSecretKey_;
  bool initialized_ = false;
  bool deleted_ = false;
  std::shared_ptr<IdentityStore> identities_;
  std::shared_ptr<SessionStore> sessions_;
  std::shared_ptr<PreKeyStore> preKeys_;
  std::shared_ptr<SenderKeyStore> senderKeys_;
  std::shared_ptr<AppStateSyncKeyStore> appStateKeys_;
  std::shared_ptr<AppStateStore> appState_;
  std::shared_ptr<ContactStore> contacts_;
  std::shared_ptr<ChatSettingsStore> chatSettings_;
  std::shared_ptr<MsgSecretStore> msgSecrets_;
  std::shared_ptr<PrivacyTokenStore> privacyTokens_;
  std::shared_ptr<NCTSaltStore> nctSalt_;
  std::shared_ptr<store::EventBuffer> eventBuffer_;
  std::shared_ptr<LIDStore> lids_;
  std::shared_ptr<DeviceContainer> container_;

  void setAllStoresLocked(const std::shared_ptr<AllSessionSpecificStores>& stores);
};

}  // namespace kolvanic::store
