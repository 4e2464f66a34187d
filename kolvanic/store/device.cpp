/*
 * Keeps the device record's changing state behind one reader-writer lock: getters copy a value out
 * under a shared lock, setters replace it under an exclusive one. Store handles are empty until
 * SetAllStores or Bind fills them, and Delete later swaps them for stores that fail. Save and
 * Delete take the container out under the lock but call it with the lock released, then Delete
 * locks again to change the record.
 */
#include "kolvanic/store/device.h"

#include <stdexcept>
#include <utility>

#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"

namespace kolvanic::store {

const platform::Error ErrUseOfDeletedDevice = platform::Error::Sentinel("invalid use of deleted device");
const platform::Error ErrEventAlreadyProcessed = platform::Error::Sentinel("event was already processed");

Device::Device() : Log(util::log::Noop()) {}
Device::~Device() = default;

std::optional<JID> Device::ID() const {
  std::shared_lock lock(mu_);
  return id_;
}

void Device::SetID(std::optional<JID> id) {
  std::unique_lock lock(mu_);
  id_ = std::move(id);
}

JID Device::LID() const {
  std::shared_lock lock(mu_);
  return lid_;
}

void Device::SetLID(JID lid) {
  std::unique_lock lock(mu_);
  lid_ = std::move(lid);
}

std::string Device::AdvSecretKey() const {
  std::shared_lock lock(mu_);
  return advSecretKey_;
}

void Device::SetAdvSecretKey(std::string secret) {
  std::unique_lock lock(mu_);
  advSecretKey_ = std::move(secret);
}

// Reading and replacing under one lock hold means no other write can slip in between and be lost,
// as it could with a getter call followed by a setter call.
std::string Device::ExchangeAdvSecretKey(std::string secret) {
  std::unique_lock lock(mu_);
  return std::exchange(advSecretKey_, std::move(secret));
}

bool Device::Initialized() const {
  std::shared_lock lock(mu_);
  return initialized_;
}

bool Device::Deleted() const {
  std::shared_lock lock(mu_);
  return deleted_;
}

// Returns a copy of the shared pointer, so a store stays alive for its caller even if the record's
// handle is replaced meanwhile. A handle taken before Delete still refers to the old store.
#define KOLVANIC_DEVICE_HANDLE(Type, Name, member) \
  std::shared_ptr<Type> Device::Name() const {     \
    std::shared_lock lock(mu_);                    \
    return member;                                 \
  }
KOLVANIC_DEVICE_HANDLE(IdentityStore, Identities, identities_)
KOLVANIC_DEVICE_HANDLE(SessionStore, Sessions, sessions_)
KOLVANIC_DEVICE_HANDLE(PreKeyStore, PreKeys, preKeys_)
KOLVANIC_DEVICE_HANDLE(SenderKeyStore, SenderKeys, senderKeys_)
KOLVANIC_DEVICE_HANDLE(AppStateSyncKeyStore, AppStateKeys, appStateKeys_)
KOLVANIC_DEVICE_HANDLE(AppStateStore, AppState, appState_)
KOLVANIC_DEVICE_HANDLE(ContactStore, Contacts, contacts_)
KOLVANIC_DEVICE_HANDLE(ChatSettingsStore, ChatSettings, chatSettings_)
KOLVANIC_DEVICE_HANDLE(MsgSecretStore, MsgSecrets, msgSecrets_)
KOLVANIC_DEVICE_HANDLE(PrivacyTokenStore, PrivacyTokens, privacyTokens_)
KOLVANIC_DEVICE_HANDLE(NCTSaltStore, NCTSalt, nctSalt_)
KOLVANIC_DEVICE_HANDLE(store::EventBuffer, EventBuffer, eventBuffer_)
KOLVANIC_DEVICE_HANDLE(LIDStore, LIDs, lids_)
KOLVANIC_DEVICE_HANDLE(DeviceContainer, Container, container_)
#undef KOLVANIC_DEVICE_HANDLE

void Device::setAllStoresLocked(const std::shared_ptr<AllSessionSpecificStores>& stores) {
  // The caller must hold the lock exclusively. The handles are views of one object and share its
  // ownership.
  identities_ = stores;
  sessions_ = stores;
  preKeys_ = stores;
  senderKeys_ = stores;
  appStateKeys_ = stores;
  appState_ = stores;
  contacts_ = stores;
  chatSettings_ = stores;
  msgSecrets_ = stores;
  privacyTokens_ = stores;
  nctSalt_ = stores;
  eventBuffer_ = stores;
}

void Device::SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores) {
  std::unique_lock lock(mu_);
  setAllStoresLocked(stores);
}

void Device::Bind(std::shared_ptr<AllSessionSpecificStores> stores, std::shared_ptr<LIDStore> lids,
                  std::shared_ptr<DeviceContainer> container) {
  // A single lock hold covers everything, so whoever sees the record initialised also finds its
  // stores, LID map and container set.
  std::unique_lock lock(mu_);
  setAllStoresLocked(stores);
  lids_ = std::move(lids);
  container_ = std::move(container);
  initialized_ = true;
}

void Device::SetContainer(std::shared_ptr<DeviceContainer> container) {
  std::unique_lock lock(mu_);
  container_ = std::move(container);
}

Status Device::Save(const Context& ctx) {
  std::shared_ptr<DeviceContainer> container;
  {
    std::shared_lock lock(mu_);
    if (deleted_) return platform::Fail(ErrUseOfDeletedDevice);
    container = container_;
  }
  if (!container) return platform::Fail("device has no container");
  // Called without the lock because the container receives this record: a getter it calls locks
  // the mutex again, which one thread must not do while already holding it.
  return container->PutDevice(ctx, *this);
}

Status Device::Delete(const Context& ctx) {
  std::shared_ptr<DeviceContainer> container;
  {
    std::shared_lock lock(mu_);
    if (deleted_) return platform::Ok();
    container = container_;
  }
  if (!container) return platform::Fail("device has no container");
  // A failure returns before anything is changed, so the record keeps its addresses and stores and
  // Delete can be tried again.
  if (auto st = container->DeleteDevice(ctx, *this); !st) return st;
  std::unique_lock lock(mu_);
  id_.reset();
  lid_ = JID{};
  deleted_ = true;
  // One failing store serves all the per-device handles; the LID map and the container are left as
  // they were.
  setAllStoresLocked(std::make_shared<NoopStore>(ErrUseOfDeletedDevice));
  return platform::Ok();
}

JID Device::GetJID() const {
  std::shared_lock lock(mu_);
  // An unregistered device gives the empty address here, where ID() gives no value.
  return id_.value_or(JID{});
}

JID Device::GetLID() const { return LID(); }

Result<JID> Device::GetAltJID(const Context& ctx, const JID& jid) const {
  // The handle is fetched once, so the null check and the lookup use the same map. Without a map
  // the result is a successful empty address, not an error.
  auto lids = LIDs();
  if (!lids) return JID{};
  if (jid.Server == types::DefaultUserServer) return lids->GetLIDForPN(ctx, jid);
  if (jid.Server == types::HiddenUserServer) return lids->GetPNForLID(ctx, jid);
  return JID{};
}

}  // namespace kolvanic::store
