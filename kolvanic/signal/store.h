// The Signal store adapter: the device record seen as the Signal Protocol
// library's protocol store and sender-key store. Every operation the library
// calls maps to a store handle of the device, with the library's key objects
// turned into raw key bytes, records into their JSON form and back, and
// addresses into address texts ("name:device").
//
// The adapter also keeps the session cache of a send to many devices:
// WithCachedSessions loads their sessions in one query into a cache carried
// by the returned context; session reads and writes made with that context go
// to the cache; PutCachedSessions writes the changed records back in one
// transaction. A context without a cache goes straight to the store.
#pragma once

#include <signal/ratchet.h>
#include <signal/sender_key_record.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/signal/library.h"

namespace kolvanic::signal {

using platform::Context;
using platform::Result;
// The Signal library's context and owners of its objects.
using platform::signal::Adopt;
using platform::signal::Buffer;
using platform::signal::BufferBytes;
using platform::signal::GlobalContext;
using platform::signal::NewBuffer;
using platform::signal::Ref;
using platform::signal::Share;
using platform::Status;
using types::SignalAddress;

using SessionRecord = Ref<session_record>;
using SenderKeyRecord = Ref<sender_key_record>;

// A group's sender key of one sender device.
struct SenderKeyName {
  std::string GroupID;
  SignalAddress Sender;
};

class StoreContext;

// Runs `fn` inside one transaction of the device's key store (the event
// buffer's decryption transaction; joined when `ctx` already carries one), so
// that what it changes there is kept together or not at all. Every call into
// the Signal library that works on the device's stores runs inside one: the
// key store's connection lock is then always taken before the library's own
// lock (the lock order of kolvanic/internal/parts.h). A device without stores runs
// `fn` as it is.
Status InKeyStore(const store::Device& device, const Context& ctx, const std::function<Status(const Context&)>& fn);
// The same for a step that gives a value: its failure as it is, or the
// transaction's when the step succeeded but could not be kept.
template <class T>
Result<T> InKeyStore(const store::Device& device, const Context& ctx,
                     const std::function<Result<T>(const Context&)>& fn) {
  std::optional<Result<T>> out;
  auto st = InKeyStore(device, ctx, [&](const Context& tx) -> Status {
    out.emplace(fn(tx));
    if (!*out) return platform::Fail(out->error());
    return platform::Ok();
  });
  if (out && !*out) return std::move(*out);
  if (!st) return platform::Fail(st.error());
  return std::move(*out);
}

class Store {
 public:
  explicit Store(std::shared_ptr<store::Device> device) : device_(std::move(device)) {}
  virtual ~Store() = default;

  const std::shared_ptr<store::Device>& Device() const { return device_; }

  Ref<ratchet_identity_key_pair> GetIdentityKeyPair() const;
  uint32_t GetLocalRegistrationID() const;
  Status SaveIdentity(const Context& ctx, const SignalAddress& address, const ec_public_key* key);
  Result<bool> IsTrustedIdentity(const Context& ctx, const SignalAddress& address, const ec_public_key* key);
  // Null when the key is not stored.
  Result<Ref<session_pre_key>> LoadPreKey(const Context& ctx, uint32_t id);
  Status RemovePreKey(const Context& ctx, uint32_t id);
  // Null for any ID but that of the device's one signed pre-key.
  Result<Ref<session_signed_pre_key>> LoadSignedPreKey(const Context& ctx, uint32_t id);
  // A fresh record when nothing is stored.
  virtual Result<SessionRecord> LoadSession(const Context& ctx, const SignalAddress& address);
  virtual Status StoreSession(const Context& ctx, const SignalAddress& address, const SessionRecord& record);
  // Asks the store, never a cache.
  Result<bool> ContainsSession(const Context& ctx, const SignalAddress& address);
  Status StoreSenderKey(const Context& ctx, const SenderKeyName& name, const SenderKeyRecord& record);
  // A record without states when nothing is stored.
  Result<SenderKeyRecord> LoadSenderKey(const Context& ctx, const SenderKeyName& name);

  // For every address whose stored record could be read: whether a session
  // was stored. With the context that carries the cache.
  Result<std::pair<std::map<std::string, bool>, Context>> WithCachedSessions(const Context& ctx,
                                                                             const std::vector<std::string>& addresses);
  Status PutCachedSessions(const Context& ctx);

  // The library's store context, answering from this adapter with `ctx`.
  StoreContext Bind(const Context& ctx);

 protected:
  std::shared_ptr<store::Device> device_;
};

// The adapter for decryptions whose session must not be kept: StoreSession
// keeps nothing and succeeds; everything else is the device's.
class sessionlessSignalStore : public Store {
 public:
  using Store::Store;
  Status StoreSession(const Context&, const SignalAddress&, const SessionRecord&) override { return platform::Ok(); }
};

// The library's view of a Store for one context. The library reports only
// error codes; the last store failure behind one is kept here.
class StoreContext {
 public:
  StoreContext(Store& store, const Context& ctx);
  ~StoreContext();
  StoreContext(StoreContext&&) noexcept;
  StoreContext& operator=(StoreContext&&) = delete;

  signal_protocol_store_context* get() const { return ctx_; }
  // The store's failure behind the library's last error code, if any.
  const std::optional<platform::Error>& LastError() const;

  struct Binding;

 private:
  std::unique_ptr<Binding> binding_;
  signal_protocol_store_context* ctx_ = nullptr;
};

// The address text of a library address.
std::string AddressText(const signal_protocol_address* address);
// The library form of a record and back; a record that does not decode is an error.
Result<std::string> EncodeSession(const SessionRecord& record);
Result<SessionRecord> DecodeSession(std::string_view json);
Result<std::string> EncodeSenderKey(const SenderKeyRecord& record);
Result<SenderKeyRecord> DecodeSenderKey(std::string_view json);
SessionRecord NewSessionRecord();
SenderKeyRecord NewSenderKeyRecord();

}  // namespace kolvanic::signal
