/*
 * Connects the Signal library to the device's key store. The Store methods load and save records
 * as JSON through the device's sub-stores, while the C callbacks further down wrap those methods,
 * or use the device directly, and turn results into the library's return codes. StoreContext ties
 * the callbacks to one Store and one Context and keeps the last error, which an integer code
 * cannot carry. A Context made by WithCachedSessions may also carry a session cache: LoadSession
 * and StoreSession then work on it, and changes reach the store only when PutCachedSessions is
 * called with that Context.
 */
#include "kolvanic/signal/store.h"

#include <signal/curve.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "kolvanic/signal/records.h"
#include "platform/log/context_logger.h"

namespace kolvanic::signal {

using platform::Error;
using platform::Fail;
using platform::Ok;

namespace {

// The 32 raw bytes of a library public key (its serialised form less the type byte).
std::string RawPublic(const ec_public_key* key) {
  signal_buffer* raw = nullptr;
  if (ec_public_key_serialize(&raw, key) != 0) return {};
  Buffer b(raw);
  std::string s = BufferBytes(b.get());
  return s.size() == 33 ? s.substr(1) : std::string();
}

// Builds a library key pair from the device's raw bytes, or returns null if the library refuses
// either key. The public key needs the type byte 0x05 put back in front, the reverse of RawPublic,
// as curve_decode_point expects 33 bytes.
Ref<ec_key_pair> KeyPairOf(const util::keys::KeyPair& kp) {
  std::string pub = "\x05" + kp.Pub;
  ec_public_key* pk = nullptr;
  ec_private_key* sk = nullptr;
  if (curve_decode_point(&pk, reinterpret_cast<const uint8_t*>(pub.data()), pub.size(), GlobalContext()) != 0) {
    return nullptr;
  }
  // Adopted at once, so that the early return below, taken when the private key is bad, still
  // releases the public key.
  auto pubRef = Adopt(pk);
  if (curve_decode_private_point(&sk, reinterpret_cast<const uint8_t*>(kp.Priv.data()), kp.Priv.size(),
                                 GlobalContext()) != 0) {
    return nullptr;
  }
  auto privRef = Adopt(sk);
  ec_key_pair* pair = nullptr;
  if (ec_key_pair_create(&pair, pubRef.get(), privRef.get()) != 0) return nullptr;
  return Adopt(pair);
}

std::string SenderText(const SenderKeyName& name) { return name.Sender.String(); }

// Dirty marks a record that still has to be written to the store; prefetched entries start with it
// false, and putCachedSession sets it.
struct sessionCacheEntry {
  bool Dirty = false;
  bool Found = false;
  SessionRecord Record;
};

// Reached through a shared_ptr held by the Context, so several users of that Context may share one
// cache; hence the lock. Lookups take it shared and changes take it exclusive.
struct sessionCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, sessionCacheEntry> entries;  // guarded by mu
};

// The private key under which a context carries its session cache.
const platform::ContextKey<sessionCache> contextKey;

std::shared_ptr<sessionCache> getSessionCache(const Context& ctx) { return ctx.Value(contextKey); }

std::optional<SessionRecord> getCachedSession(const Context& ctx, const std::string& address) {
  auto cache = getSessionCache(ctx);
  if (!cache) return std::nullopt;
  std::shared_lock lock(cache->mu);
  auto it = cache->entries.find(address);
  if (it == cache->entries.end()) return std::nullopt;
  return it->second.Record;
}

// Returns false when there is no cache, which tells StoreSession to write to the store itself.
// With a cache it inserts or replaces the entry, even for an address that was not prefetched.
bool putCachedSession(const Context& ctx, const std::string& address, const SessionRecord& record) {
  auto cache = getSessionCache(ctx);
  if (!cache) return false;
  std::unique_lock lock(cache->mu);
  cache->entries[address] = sessionCacheEntry{true, true, record};
  return true;
}

}  // namespace

// Runs fn through the event buffer's DoDecryptionTxn, or directly when the device has no event
// buffer. fn has to use the Context it receives rather than a captured one, as in the first case
// DoDecryptionTxn supplies it.
Status InKeyStore(const store::Device& device, const Context& ctx, const std::function<Status(const Context&)>& fn) {
  auto buffer = device.EventBuffer();
  if (!buffer) return fn(ctx);
  return buffer->DoDecryptionTxn(ctx, fn);
}

// ---- Records ----

SessionRecord NewSessionRecord() {
  session_record* r = nullptr;
  // The null state makes the library start an empty one and mark the record as fresh, which the
  // LoadSession callback later tests for.
  if (session_record_create(&r, nullptr, GlobalContext()) != 0) throw std::bad_alloc();
  return Adopt(r);
}

SenderKeyRecord NewSenderKeyRecord() {
  sender_key_record* r = nullptr;
  if (sender_key_record_create(&r, GlobalContext()) != 0) throw std::bad_alloc();
  return Adopt(r);
}

// Goes through two formats: the library writes its own bytes, and those are rewritten as the JSON
// form that the sub-stores keep. The library's buffer is owned by b and released on return.
Result<std::string> EncodeSession(const SessionRecord& record) {
  signal_buffer* raw = nullptr;
  if (session_record_serialize(&raw, record.get()) != 0) return Fail("failed to serialize session record");
  Buffer b(raw);
  return SessionJSONFromLibrary(BufferBytes(b.get()));
}

// Fails in two different ways: the text is not the JSON form, or it is but the library refuses the
// bytes made from it.
Result<SessionRecord> DecodeSession(std::string_view json) {
  auto bytes = SessionLibraryFromJSON(json);
  if (!bytes) return Fail(bytes.error());
  session_record* r = nullptr;
  if (session_record_deserialize(&r, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(),
                                 GlobalContext()) != 0) {
    return Fail("session record not accepted by the Signal library");
  }
  return Adopt(r);
}

Result<std::string> EncodeSenderKey(const SenderKeyRecord& record) {
  signal_buffer* raw = nullptr;
  if (sender_key_record_serialize(&raw, record.get()) != 0) return Fail("failed to serialize sender key record");
  Buffer b(raw);
  return SenderKeyJSONFromLibrary(BufferBytes(b.get()));
}

Result<SenderKeyRecord> DecodeSenderKey(std::string_view json) {
  auto bytes = SenderKeyLibraryFromJSON(json);
  if (!bytes) return Fail(bytes.error());
  sender_key_record* r = nullptr;
  if (sender_key_record_deserialize(&r, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(),
                                    GlobalContext()) != 0) {
    return Fail("sender key record not accepted by the Signal library");
  }
  return Adopt(r);
}

// Writes the address as the Store methods do through SignalAddress::String(), so a deletion names
// the same key as a load or store. The name is taken by its length and not up to a zero byte.
std::string AddressText(const signal_protocol_address* address) {
  return SignalAddress{std::string(address->name, address->name_len), static_cast<uint32_t>(address->device_id)}
      .String();
}

// ---- Operations ----

Ref<ratchet_identity_key_pair> Store::GetIdentityKeyPair() const {
  // Null stands for each failure here, since the return type has no room for an error;
  // GetIdentityKeyPairCb turns it into SG_ERR_INVALID_KEY.
  auto pair = KeyPairOf(*device_->IdentityKey);
  if (!pair) return nullptr;
  ratchet_identity_key_pair* out = nullptr;
  if (ratchet_identity_key_pair_create(&out, ec_key_pair_get_public(pair.get()), ec_key_pair_get_private(pair.get())) !=
      0) {
    return nullptr;
  }
  return Adopt(out);
}

uint32_t Store::GetLocalRegistrationID() const { return device_->RegistrationID; }

Status Store::SaveIdentity(const Context& ctx, const SignalAddress& address, const ec_public_key* key) {
  const std::string text = address.String();
  if (auto st = device_->Identities()->PutIdentity(ctx, text, RawPublic(key)); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("failed to save identity of {}: %w", text)));
  }
  return Ok();
}

Result<bool> Store::IsTrustedIdentity(const Context& ctx, const SignalAddress& address, const ec_public_key* key) {
  const std::string text = address.String();
  auto trusted = device_->Identities()->IsTrustedIdentity(ctx, text, RawPublic(key));
  if (!trusted) {
    return Fail(Error::Wrap(trusted.error(), fmt::format("failed to check if {}'s identity is trusted: %w", text)));
  }
  return *trusted;
}

// Has three outcomes: an error when the lookup or the key fails, an empty Ref when there is no
// such pre-key, and the key itself. Callers test the Result first and then the Ref.
Result<Ref<session_pre_key>> Store::LoadPreKey(const Context& ctx, uint32_t id) {
  auto key = device_->PreKeys()->GetPreKey(ctx, id);
  if (!key) return Fail(Error::Wrap(key.error(), fmt::format("failed to load prekey {}: %w", id)));
  if (!*key) return Ref<session_pre_key>{};
  auto pair = KeyPairOf((*key)->KeyPair);
  session_pre_key* out = nullptr;
  if (!pair || session_pre_key_create(&out, (*key)->KeyID, pair.get()) != 0) {
    return Fail(fmt::format("failed to load prekey {}: invalid key", id));
  }
  return Adopt(out);
}

Status Store::RemovePreKey(const Context& ctx, uint32_t id) {
  if (auto st = device_->PreKeys()->RemovePreKey(ctx, id); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("failed to remove prekey {}: %w", id)));
  }
  return Ok();
}

// Reads the device itself and no sub-store, which is why the Context is unused. An id other than
// that of the current signed pre-key counts as not found and not as an error.
Result<Ref<session_signed_pre_key>> Store::LoadSignedPreKey(const Context&, uint32_t id) {
  const auto& spk = device_->SignedPreKey;
  if (!spk || id != spk->KeyID) return Ref<session_signed_pre_key>{};
  auto pair = KeyPairOf(spk->KeyPair);
  const std::string sig = spk->Signature.value_or("");
  session_signed_pre_key* out = nullptr;
  if (!pair || session_signed_pre_key_create(&out, id, 0, pair.get(), reinterpret_cast<const uint8_t*>(sig.data()),
                                             sig.size()) != 0) {
    return Fail(fmt::format("failed to load signed prekey {}: invalid key", id));
  }
  return Adopt(out);
}

// Looks in the cache first, then in the store. A session read from the store is not added to the
// cache, so an address outside the prefetch is read again on each call until StoreSession puts it
// there.
Result<SessionRecord> Store::LoadSession(const Context& ctx, const SignalAddress& address) {
  const std::string text = address.String();
  if (auto cached = getCachedSession(ctx, text)) return *cached;
  auto bytes = device_->Sessions()->GetSession(ctx, text);
  if (!bytes) return Fail(Error::Wrap(bytes.error(), fmt::format("failed to load session with {}: %w", text)));
  if (!*bytes) return NewSessionRecord();
  auto record = DecodeSession(**bytes);
  if (!record) {
    return Fail(Error::Wrap(record.error(), fmt::format("failed to deserialize session with {}: %w", text)));
  }
  return *record;
}

// With a cache this only marks the record as changed: it is neither encoded nor written, so errors
// from either step appear in PutCachedSessions, and without that call the change is lost.
Status Store::StoreSession(const Context& ctx, const SignalAddress& address, const SessionRecord& record) {
  const std::string text = address.String();
  if (putCachedSession(ctx, text, record)) return Ok();
  auto json = EncodeSession(record);
  if (!json) return Fail(Error::Wrap(json.error(), fmt::format("failed to store session with {}: %w", text)));
  if (auto st = device_->Sessions()->PutSession(ctx, text, *json); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("failed to store session with {}: %w", text)));
  }
  return Ok();
}

Result<bool> Store::ContainsSession(const Context& ctx, const SignalAddress& address) {
  const std::string text = address.String();
  auto has = device_->Sessions()->HasSession(ctx, text);
  if (!has) {
    return Fail(Error::Wrap(has.error(), fmt::format("failed to check if store has session for {}: %w", text)));
  }
  return *has;
}

Status Store::StoreSenderKey(const Context& ctx, const SenderKeyName& name, const SenderKeyRecord& record) {
  const std::string sender = SenderText(name);
  const auto wrap = [&](const Error& e) {
    return Error::Wrap(e, fmt::format("failed to store sender key from {} for {}: %w", sender, name.GroupID));
  };
  auto json = EncodeSenderKey(record);
  if (!json) return Fail(wrap(json.error()));
  if (auto st = device_->SenderKeys()->PutSenderKey(ctx, name.GroupID, sender, *json); !st) return Fail(wrap(st.error()));
  return Ok();
}

Result<SenderKeyRecord> Store::LoadSenderKey(const Context& ctx, const SenderKeyName& name) {
  const std::string sender = SenderText(name);
  auto bytes = device_->SenderKeys()->GetSenderKey(ctx, name.GroupID, sender);
  if (!bytes) {
    return Fail(Error::Wrap(bytes.error(),
                            fmt::format("failed to load sender key from {} for {}: %w", sender, name.GroupID)));
  }
  if (!*bytes) return NewSenderKeyRecord();
  auto record = DecodeSenderKey(**bytes);
  if (!record) {
    return Fail(Error::Wrap(record.error(),
                            fmt::format("failed to deserialize sender key from {} for {}: %w", sender, name.GroupID)));
  }
  return *record;
}

// ---- Session cache ----

Result<std::pair<std::map<std::string, bool>, Context>> Store::WithCachedSessions(
    const Context& ctx, const std::vector<std::string>& addresses) {
  // Without addresses the Context comes back unchanged, with no new cache attached; if it had
  // none, StoreSession writes straight to the store and PutCachedSessions does nothing.
  if (addresses.empty()) return std::pair{std::map<std::string, bool>{}, ctx};
  auto stored = device_->Sessions()->GetManySessions(ctx, addresses);
  if (!stored) return Fail(Error::Wrap(stored.error(), "failed to prefetch sessions: %w"));
  auto cache = std::make_shared<sessionCache>();
  cache->entries.reserve(stored->size());
  std::map<std::string, bool> found;
  for (const auto& [address, bytes] : *stored) {
    SessionRecord record;
    if (bytes) {
      auto decoded = DecodeSession(*bytes);
      // A bad record does not spoil the batch. Its address is left out of both found and the
      // cache, so a later LoadSession for it turns to the store and can return the error to its
      // own caller.
      if (!decoded) {
        if (auto log = platform::log::LoggerFrom(ctx)) {
          log->Error("Failed to deserialize session",
                     {platform::log::Err(decoded.error()), platform::log::Str("address", address)});
        }
        continue;
      }
      record = std::move(*decoded);
    } else {
      // Caching a fresh record for an address without a session spares LoadSession a second lookup
      // that would find nothing.
      record = NewSessionRecord();
    }
    found[address] = bytes.has_value();
    cache->entries[address] = sessionCacheEntry{false, bytes.has_value(), std::move(record)};
  }
  return std::pair{std::move(found), platform::WithValue(ctx, contextKey, std::move(cache))};
}

// Writes the changed sessions in one batch and then empties the cache, which stays attached to the
// Context; sessions stored afterwards need another call. If encoding or writing fails, it returns
// before the clearing, so the entries keep their Dirty mark and the call can be repeated.
Status Store::PutCachedSessions(const Context& ctx) {
  auto cache = getSessionCache(ctx);
  if (!cache) return Ok();
  std::map<std::string, std::string> dirty;
  {
    std::shared_lock lock(cache->mu);
    for (const auto& [address, entry] : cache->entries) {
      if (!entry.Dirty) continue;
      auto json = EncodeSession(entry.Record);
      if (!json) return Fail(Error::Wrap(json.error(), "failed to store cached sessions: %w"));
      dirty.emplace(address, std::move(*json));
    }
  }
  if (!dirty.empty()) {
    if (auto st = device_->Sessions()->PutManySessions(ctx, dirty); !st) {
      return Fail(Error::Wrap(st.error(), "failed to store cached sessions: %w"));
    }
  }
  std::unique_lock lock(cache->mu);
  cache->entries.clear();
  return Ok();
}

// ---- The library's store callbacks ----

struct StoreContext::Binding {
  // Not owned: the Store has to outlive each StoreContext bound to it.
  Store* store;
  Context ctx;
  std::optional<Error> lastError;

  // Records the error for LastError() and gives the code to return to the library. A later failure
  // replaces an earlier one. Code 0 is passed where the library asks whether something exists, so
  // it hears no while the error is still kept.
  int Failed(const Error& e, int code = SG_ERR_UNKNOWN) {
    lastError = e;
    return code;
  }
};

namespace {

using Binding = StoreContext::Binding;
Binding& B(void* user) { return *static_cast<Binding*>(user); }

SignalAddress Addr(const signal_protocol_address* a) {
  return {std::string(a->name, a->name_len), static_cast<uint32_t>(a->device_id)};
}

template <class T, class Serialize>
int Serialized(signal_buffer** out, const Ref<T>& obj, Serialize serialize) {
  return serialize(out, obj.get()) == 0 ? 0 : SG_ERR_NOMEM;
}

Result<ec_public_key*> DecodeKey(uint8_t* data, size_t len) {
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, data, len, GlobalContext()) != 0) return Fail("invalid identity key");
  return key;
}

// Returns 1 with the serialised record, 0 if there is no session, or an error code. A fresh record
// counts as none, since Store::LoadSession makes one up when nothing is stored.
int LoadSession(signal_buffer** record, signal_buffer**, const signal_protocol_address* address, void* user) {
  auto& b = B(user);
  auto r = b.store->LoadSession(b.ctx, Addr(address));
  if (!r) return b.Failed(r.error());
  if (session_record_is_fresh(r->get())) return 0;
  if (session_record_serialize(record, r->get()) != 0) return SG_ERR_NOMEM;
  return 1;
}

int SubDeviceSessions(signal_int_list** sessions, const char*, size_t, void*) {
  // Nothing in this system lists a user's device sessions.
  *sessions = signal_int_list_alloc();
  return 0;
}

// Rebuilds a record from the library's bytes, because Store::StoreSession takes an object and not
// bytes. Bytes that cannot be read give a code straight away and leave lastError as it was.
int StoreSessionCb(const signal_protocol_address* address, uint8_t* record, size_t len, uint8_t*, size_t, void* user) {
  auto& b = B(user);
  session_record* raw = nullptr;
  if (session_record_deserialize(&raw, record, len, GlobalContext()) != 0) return SG_ERR_INVALID_PROTO_BUF;
  if (auto st = b.store->StoreSession(b.ctx, Addr(address), Adopt(raw)); !st) return b.Failed(st.error());
  return 0;
}

int ContainsSessionCb(const signal_protocol_address* address, void* user) {
  auto& b = B(user);
  auto has = b.store->ContainsSession(b.ctx, Addr(address));
  if (!has) return b.Failed(has.error(), 0);
  return *has ? 1 : 0;
}

int DeleteSession(const signal_protocol_address* address, void* user) {
  auto& b = B(user);
  if (auto st = b.store->Device()->Sessions()->DeleteSession(b.ctx, AddressText(address)); !st) {
    return b.Failed(st.error());
  }
  return 1;
}

int DeleteAllSessions(const char* name, size_t len, void* user) {
  auto& b = B(user);
  if (auto st = b.store->Device()->Sessions()->DeleteAllSessions(b.ctx, std::string(name, len)); !st) {
    return b.Failed(st.error());
  }
  return 0;
}

int LoadPreKeyCb(signal_buffer** record, uint32_t id, void* user) {
  auto& b = B(user);
  auto key = b.store->LoadPreKey(b.ctx, id);
  if (!key) return b.Failed(key.error());
  if (!*key) return SG_ERR_INVALID_KEY_ID;
  return Serialized(record, *key, session_pre_key_serialize);
}

// The store makes its own pre-keys; the library never hands it one.
int StorePreKey(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }

int ContainsPreKey(uint32_t id, void* user) {
  auto& b = B(user);
  auto key = b.store->LoadPreKey(b.ctx, id);
  if (!key) return b.Failed(key.error(), 0);
  return *key ? 1 : 0;
}

int RemovePreKeyCb(uint32_t id, void* user) {
  auto& b = B(user);
  if (auto st = b.store->RemovePreKey(b.ctx, id); !st) return b.Failed(st.error());
  return 0;
}

int LoadSignedPreKeyCb(signal_buffer** record, uint32_t id, void* user) {
  auto& b = B(user);
  auto key = b.store->LoadSignedPreKey(b.ctx, id);
  if (!key) return b.Failed(key.error());
  if (!*key) return SG_ERR_INVALID_KEY_ID;
  return Serialized(record, *key, session_signed_pre_key_serialize);
}

// The device has exactly one signed pre-key, kept with its record.
int StoreSignedPreKey(uint32_t, uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int ContainsSignedPreKey(uint32_t id, void* user) {
  const auto& spk = B(user).store->Device()->SignedPreKey;
  return spk && spk->KeyID == id ? 1 : 0;
}
int RemoveSignedPreKey(uint32_t, void*) { return 0; }

int GetIdentityKeyPairCb(signal_buffer** pub, signal_buffer** priv, void* user) {
  auto pair = B(user).store->GetIdentityKeyPair();
  if (!pair) return SG_ERR_INVALID_KEY;
  if (ec_public_key_serialize(pub, ratchet_identity_key_pair_get_public(pair.get())) != 0) return SG_ERR_NOMEM;
  if (ec_private_key_serialize(priv, ratchet_identity_key_pair_get_private(pair.get())) != 0) {
    // The public half has already been allocated; it is freed and its pointer reset so that the
    // caller is not left with a stale buffer.
    signal_buffer_free(*pub);
    *pub = nullptr;
    return SG_ERR_NOMEM;
  }
  return 0;
}

int GetRegistrationID(void* user, uint32_t* id) {
  *id = B(user).store->GetLocalRegistrationID();
  return 0;
}

int SaveIdentityCb(const signal_protocol_address* address, uint8_t* data, size_t len, void* user) {
  auto& b = B(user);
  if (!data) {
    // The library asks to forget the key.
    if (auto st = b.store->Device()->Identities()->DeleteIdentity(b.ctx, AddressText(address)); !st) {
      return b.Failed(st.error());
    }
    return 0;
  }
  auto key = DecodeKey(data, len);
  if (!key) return b.Failed(key.error(), SG_ERR_INVALID_KEY);
  auto owned = Adopt(*key);
  if (auto st = b.store->SaveIdentity(b.ctx, Addr(address), owned.get()); !st) return b.Failed(st.error());
  return 0;
}

int IsTrustedIdentityCb(const signal_protocol_address* address, uint8_t* data, size_t len, void* user) {
  auto& b = B(user);
  auto key = DecodeKey(data, len);
  if (!key) return b.Failed(key.error(), SG_ERR_INVALID_KEY);
  auto owned = Adopt(*key);
  auto trusted = b.store->IsTrustedIdentity(b.ctx, Addr(address), owned.get());
  // A failed check returns an error code and not 0, so the library can tell it from a plain no.
  if (!trusted) return b.Failed(trusted.error());
  return *trusted ? 1 : 0;
}

SenderKeyName NameOf(const signal_protocol_sender_key_name* n) {
  return {std::string(n->group_id, n->group_id_len), Addr(&n->sender)};
}

int StoreSenderKeyCb(const signal_protocol_sender_key_name* name, uint8_t* record, size_t len, uint8_t*, size_t,
                     void* user) {
  auto& b = B(user);
  sender_key_record* raw = nullptr;
  if (sender_key_record_deserialize(&raw, record, len, GlobalContext()) != 0) return SG_ERR_INVALID_PROTO_BUF;
  if (auto st = b.store->StoreSenderKey(b.ctx, NameOf(name), Adopt(raw)); !st) return b.Failed(st.error());
  return 0;
}

// Follows the same 1, 0 or error convention as LoadSession; an empty record, which
// Store::LoadSenderKey returns when nothing is stored, counts as none.
int LoadSenderKeyCb(signal_buffer** record, signal_buffer**, const signal_protocol_sender_key_name* name,
                    void* user) {
  auto& b = B(user);
  auto r = b.store->LoadSenderKey(b.ctx, NameOf(name));
  if (!r) return b.Failed(r.error());
  if (sender_key_record_is_empty(r->get())) return 0;
  if (sender_key_record_serialize(record, r->get()) != 0) return SG_ERR_NOMEM;
  return 1;
}

}  // namespace

// The Binding lives on the heap so that its address, given to the library as the user pointer,
// stays the same when the StoreContext is moved.
StoreContext::StoreContext(Store& store, const Context& ctx) : binding_(std::make_unique<Binding>(&store, ctx)) {
  if (signal_protocol_store_context_create(&ctx_, GlobalContext()) != 0) throw std::bad_alloc();
  void* user = binding_.get();
  // These tables can be locals, because the setters below copy them into the context. The null
  // entries are the optional destroy hooks, not needed as binding_ owns the user data.
  signal_protocol_session_store sessions{LoadSession,     SubDeviceSessions, StoreSessionCb, ContainsSessionCb,
                                         DeleteSession,   DeleteAllSessions, nullptr,        user};
  signal_protocol_pre_key_store preKeys{LoadPreKeyCb, StorePreKey, ContainsPreKey, RemovePreKeyCb, nullptr, user};
  signal_protocol_signed_pre_key_store signedPreKeys{LoadSignedPreKeyCb,  StoreSignedPreKey, ContainsSignedPreKey,
                                                     RemoveSignedPreKey, nullptr,           user};
  signal_protocol_identity_key_store identities{GetIdentityKeyPairCb, GetRegistrationID, SaveIdentityCb,
                                                IsTrustedIdentityCb,  nullptr,           user};
  signal_protocol_sender_key_store senderKeys{StoreSenderKeyCb, LoadSenderKeyCb, nullptr, user};
  signal_protocol_store_context_set_session_store(ctx_, &sessions);
  signal_protocol_store_context_set_pre_key_store(ctx_, &preKeys);
  signal_protocol_store_context_set_signed_pre_key_store(ctx_, &signedPreKeys);
  signal_protocol_store_context_set_identity_key_store(ctx_, &identities);
  signal_protocol_store_context_set_sender_key_store(ctx_, &senderKeys);
}

// The library context goes first, while the Binding that its callbacks point to still exists;
// members are destroyed after this body.
StoreContext::~StoreContext() {
  if (ctx_) signal_protocol_store_context_destroy(ctx_);
}

StoreContext::StoreContext(StoreContext&& o) noexcept : binding_(std::move(o.binding_)), ctx_(o.ctx_) {
  // Keeps the moved-from object from destroying the context a second time.
  o.ctx_ = nullptr;
}

// The reference points into the Binding, so it lasts as long as this StoreContext or the one it is
// moved into. A moved-from object has no Binding and must not be asked.
const std::optional<Error>& StoreContext::LastError() const { return binding_->lastError; }

StoreContext Store::Bind(const Context& ctx) { return StoreContext(*this, ctx); }

}  // namespace kolvanic::signal
