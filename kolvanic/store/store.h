// The store interfaces through which a device record reaches its stored
// state, the records they pass, and NoopStore, the store that keeps nothing.
//
// Conventions: the first argument is a cancellation context (a statement
// issued with a context that carries a key-store transaction runs inside it);
// failures are error values. An address text is "user:device"; a user text is
// the user part alone. An absent byte string (std::nullopt) means nothing is
// stored. Every implementation is safe for use by several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/keys/keys.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::store {

using platform::Context;
using platform::Result;
using platform::Status;
using types::JID;

// Wall-clock time points; the default-constructed value is "the zero time" (none).
using Time = std::chrono::system_clock::time_point;
// Bytes that may be absent.
using OptBytes = std::optional<std::string>;

// The id under which a key is stored is no field: it goes beside the record in PutAppStateSyncKey
// and GetAppStateSyncKey. Two records that compare equal may therefore belong to different ids.
struct AppStateSyncKey {
  std::string Data;
  std::string Fingerprint;
  // A plain integer rather than a Time, and what PutAppStateSyncKey compares: with 200 stored, a
  // given key of 100 leaves the stored one in place. A record that never sets it has 0 and loses
  // to a stored key with a positive value.
  int64_t Timestamp = 0;
  bool operator==(const AppStateSyncKey&) const = default;
};

// Carries neither the collection name nor the version; PutAppStateMutationMACs takes those once
// for the whole batch. IndexMAC is the part by which the lookup and delete calls name an entry.
struct AppStateMutationMAC {
  std::string IndexMAC;
  std::string ValueMAC;
};

struct ContactEntry {
  // The member takes the name of its type, so the type has to be written with its namespace here;
  // a bare "JID JID" would change what the name means inside the struct.
  types::JID JID;
  std::string FirstName;
  std::string FullName;
  // The row of the bulk insert: JID text, first name, full name.
  std::vector<std::string> GetMassInsertValues() const { return {JID.String(), FirstName, FullName}; }
};

struct RedactedPhoneEntry {
  types::JID JID;  // a LID address
  std::string RedactedPhone;
  // The values are positional, address text first, so an insert has to list its columns in this
  // order. A row has two values where ContactEntry gives three.
  std::vector<std::string> GetMassInsertValues() const { return {JID.String(), RedactedPhone}; }
};

// Both members have the same type, so a swapped pair such as {pn, lid} compiles without complaint.
// The LID comes first here and in PutLIDMapping, while MigratePNToLID takes the pn first.
struct LIDMapping {
  JID LID;
  JID PN;
  bool operator==(const LIDMapping&) const = default;
};

// Equality covers both times as well as the token, so the same token received again with a later
// Timestamp compares unequal.
struct PrivacyToken {
  JID User;
  std::string Token;
  // Left unset, this is the clock's epoch, which compares earlier than a present-day cutoff.
  Time Timestamp{};
  Time SenderTimestamp{};  // the zero time: none
  bool operator==(const PrivacyToken&) const = default;
};

// The hash that identifies the event is not part of the record; callers keep it from the lookup.
struct BufferedEvent {
  // Absent means that the event is known but its plaintext is gone, the case
  // ErrEventAlreadyProcessed describes. That differs from GetBufferedEvent giving no record at
  // all, which means the hash is unknown.
  OptBytes Plaintext;
  // PutBufferedEvent has a parameter for ServerTime but none for this, so the store has to supply
  // it itself.
  Time InsertTime{};
  Time ServerTime{};
  // Its decryption trusted a new identity of the sender in place of the stored one.
  bool IdentityChanged = false;
};

// The fields follow the parameter order of PutMessageSecret: chat, sender, ID, secret. The strings
// are owned, so a batch can outlive the buffers it was built from.
struct MessageSecretInsert {
  JID Chat;
  JID Sender;
  std::string ID;
  std::string Secret;
};

using PreKeyPtr = std::shared_ptr<util::keys::PreKey>;
using ContactInfo = types::ContactInfo;

// Per-device calls take an address such as "123:4", while DeleteAllIdentities takes only "123".
// Both are plain strings, so the compiler can't catch a mix-up.
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // Removes the keys of every device of `user` (addresses "user:…").
  virtual Status DeleteAllIdentities(const Context& ctx, const std::string& user) = 0;
  virtual Status DeleteIdentity(const Context& ctx, const std::string& address) = 0;
  // True when nothing is stored for the address or the stored key equals `key`.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address, std::string_view key) = 0;
  // Storing a key is what makes IsTrustedIdentity selective: before it, whatever key is asked
  // about passes for that address; after storing A, A passes and B gives false until the entry is
  // replaced or deleted. The key is raw bytes that may contain zeros, so the view must carry its
  // real length.
  virtual Status PutIdentity(const Context& ctx, const std::string& address, std::string_view key) = 0;
};

// Sessions are opaque bytes to this interface. Apart from DeleteAllSessions and MigratePNToLID,
// its operations work on full device addresses.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Status DeleteAllSessions(const Context& ctx, const std::string& user) = 0;
  virtual Status DeleteSession(const Context& ctx, const std::string& address) = 0;
  // Every requested address is a key; absent bytes where nothing is stored.
  virtual Result<std::map<std::string, OptBytes>> GetManySessions(const Context& ctx,
                                                                  const std::vector<std::string>& addresses) = 0;
  // Two layers need checking: a failed result is an error, while a successful one may still hold
  // absent bytes, meaning there is no session.
  virtual Result<OptBytes> GetSession(const Context& ctx, const std::string& address) = 0;
  // Testing the result itself only tells whether the call succeeded; the answer is the bool inside
  // it.
  virtual Result<bool> HasSession(const Context& ctx, const std::string& address) = 0;
  // Takes pn before lid, the reverse of PutLIDMapping. Both are JIDs, so swapped arguments
  // compile.
  virtual Status MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) = 0;
  // All of them in one transaction.
  virtual Status PutManySessions(const Context& ctx, const std::map<std::string, std::string>& sessions) = 0;
  virtual Status PutSession(const Context& ctx, const std::string& address, std::string_view session) = 0;
};

// Keys are handed out through shared pointers, so a key stays alive for its holder even after
// RemovePreKey.
class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual Result<PreKeyPtr> GenOnePreKey(const Context& ctx) = 0;
  virtual Result<std::vector<PreKeyPtr>> GetOrGenPreKeys(const Context& ctx, uint32_t count) = 0;
  // Null when no such key is stored.
  virtual Result<PreKeyPtr> GetPreKey(const Context& ctx, uint32_t id) = 0;
  // Takes a bound instead of a list of IDs, so it relies on IDs being comparable in the order the
  // keys were made.
  virtual Status MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) = 0;
  virtual Status RemovePreKey(const Context& ctx, uint32_t id) = 0;
  // The count is a signed int while GetOrGenPreKeys takes a uint32_t. Compare before subtracting:
  // a target of 50 less a count of 60 becomes 4294967286 once converted to unsigned.
  virtual Result<int> UploadedPreKeyCount(const Context& ctx) = 0;
};

// A key is found by group and user together, so one user has a separate entry in each group. Both
// parts are strings, and their order matters.
class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Result<OptBytes> GetSenderKey(const Context& ctx, const std::string& group, const std::string& user) = 0;
  virtual Status PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                              std::string_view session) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, std::string_view id) = 0;
  // Keeps the newer of the stored and the given key by Timestamp.
  virtual Status PutAppStateSyncKey(const Context& ctx, std::string_view id, const AppStateSyncKey& key) = 0;
};

// Holds two kinds of state under a collection name: one version with its hash, and MACs found by
// index MAC. They are written by separate calls, so a caller that needs them to agree should issue
// both with a context carrying one transaction.
class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Status DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                           const std::vector<std::string>& indexMACs) = 0;
  // With nothing stored any more, GetAppStateVersion falls back to its starting state of version 0
  // and 128 zero bytes.
  virtual Status DeleteAppStateVersion(const Context& ctx, const std::string& name) = 0;
  virtual Result<OptBytes> GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                  std::string_view indexMAC) = 0;
  // Version 0 and 128 zero bytes when none is stored.
  virtual Result<std::pair<uint64_t, std::string>> GetAppStateVersion(const Context& ctx, const std::string& name) = 0;
  // The one version applies to every entry of the batch; entries of different versions need
  // separate calls.
  virtual Status PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                         const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual Status PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                    std::string_view hash) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual Result<std::map<JID, ContactInfo>> GetAllContacts(const Context& ctx) = 0;
  virtual Status PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) = 0;
  // (changed, the name stored before); an equal stored name gives (false, "").
  virtual Result<std::pair<bool, std::string>> PutBusinessName(const Context& ctx, const JID& user,
                                                               const std::string& name) = 0;
  // Unlike the push-name and business-name calls, this reports only success or failure, so a
  // caller can't learn from it whether the name changed.
  virtual Status PutContactName(const Context& ctx, const JID& user, const std::string& firstName,
                                const std::string& fullName) = 0;
  virtual Status PutManyRedactedPhones(const Context& ctx, const std::vector<RedactedPhoneEntry>& entries) = 0;
  // Gives the same kind of pair as PutBusinessName. There the string is the former name only when
  // the flag is true; with false it is empty although a name is stored.
  virtual Result<std::pair<bool, std::string>> PutPushName(const Context& ctx, const JID& user,
                                                           const std::string& name) = 0;
};

// Write-only: the interface has no call to read a setting back. Each setting is written by its own
// call.
class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual Status PutArchived(const Context& ctx, const JID& chat, bool archived) = 0;
  // The zero time: not muted; MuteForever(): muted for ever.
  virtual Status PutMutedUntil(const Context& ctx, const JID& chat, Time until) = 0;
  virtual Status PutPinned(const Context& ctx, const JID& chat, bool pinned) = 0;
};

// A secret is identified by chat, sender and message ID together. The lookup also returns the
// stored sender, which is the one to use when the exact stored address matters.
class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // The secret (absent when none) and the sender stored with it.
  virtual Result<std::pair<OptBytes, JID>> GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                                            const std::string& id) = 0;
  virtual Status PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, const std::string& id,
                                  std::string_view secret) = 0;
  virtual Status PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual Result<int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) = 0;
  // Having no token is a success holding nullopt, not an error.
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const JID& user) = 0;
  virtual Status PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

// No call takes a key, so a store holds a single salt.
class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual Status DeleteNCTSalt(const Context& ctx) = 0;
  virtual Result<OptBytes> GetNCTSalt(const Context& ctx) = 0;
  virtual Status PutNCTSalt(const Context& ctx, std::string_view salt) = 0;
};

// "event was already processed": a ciphertext whose plaintext was handled and cleared.
extern const platform::Error ErrEventAlreadyProcessed;

// Keeps two separate buffers: received events by ciphertext hash, and sent events by chat and
// message ID. A received event is stored with PutBufferedEvent, normally inside DoDecryptionTxn so
// that it commits together with the session changes of its decryption, and loses its plaintext
// once handled.
class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual Status AddOutgoingEvent(const Context& ctx, const JID& chat, const std::string& id, const std::string& format,
                                  std::string_view plaintext) = 0;
  // Only the plaintext goes; the record under the hash stays, which is how a repeat of the same
  // ciphertext can be told from a new one.
  virtual Status ClearBufferedEventPlaintext(const Context& ctx, std::string_view hash) = 0;
  // Takes no cutoff, unlike DeleteExpiredPrivacyTokens, so the age limit is up to the
  // implementation.
  virtual Status DeleteOldBufferedHashes(const Context& ctx) = 0;
  virtual Status DeleteOldOutgoingEvents(const Context& ctx) = 0;
  // Runs `fn` inside one key-store transaction carried by the context it
  // receives; inside one already, in a savepoint of it: a failing `fn` then
  // takes back only its own changes and the transaction goes on.
  virtual Status DoDecryptionTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) = 0;
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, std::string_view hash) = 0;
  // (format, plaintext); the database's no-row error when nothing is stored.
  virtual Result<std::pair<std::string, std::string>> GetOutgoingEvent(const Context& ctx, const JID& chat,
                                                                       const JID& altChat, const std::string& id) = 0;
  // The plaintext parameter can't be absent; clearing it is a separate call. The default of
  // identityChanged is taken from the static type of the object a call goes through, so an
  // override should repeat the same default, as NoopStore does.
  virtual Status PutBufferedEvent(const Context& ctx, std::string_view hash, std::string_view plaintext,
                                  Time serverTime, bool identityChanged = false) = 0;
};

// Not among the interfaces that AllSessionSpecificStores joins, so an object that offers
// everything has to add it separately, as NoopStore does.
class LIDStore {
 public:
  virtual ~LIDStore() = default;
  // The empty address when no pair is known.
  virtual Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) = 0;
  // Look addresses up with find: the map may lack a requested one, and NoopStore returns an empty
  // map.
  virtual Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context& ctx, const std::vector<JID>& pns) = 0;
  virtual Result<JID> GetPNForLID(const Context& ctx, const JID& lid) = 0;
  virtual Status PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) = 0;
  virtual Status PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) = 0;
};

// Only references to Device appear below, so the incomplete type is enough and this header need
// not include its definition.
class Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  // The record is passed by mutable reference, so an implementation may update it during the call.
  virtual Status DeleteDevice(const Context& ctx, Device& device) = 0;
  virtual Status PutDevice(const Context& ctx, Device& device) = 0;
};

// The twelve per-device interfaces in one object.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

// Keeps nothing. Every operation gives zero results and `Error` (success when
// it is empty), except the event-buffer operations, which always succeed, and
// DoDecryptionTxn, which runs its function once without a transaction.
class NoopStore : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  NoopStore() = default;
  explicit NoopStore(platform::Error error) : Error(std::move(error)) {}

  // Public and read afresh on each call through Fail and Or, without a lock. Set it before the
  // store is shared between tasks.
  std::optional<platform::Error> Error;

  Status DeleteAllIdentities(const Context&, const std::string&) override { return Fail(); }
  Status DeleteIdentity(const Context&, const std::string&) override { return Fail(); }
  Result<bool> IsTrustedIdentity(const Context&, const std::string&, std::string_view) override { return Or(false); }
  Status PutIdentity(const Context&, const std::string&, std::string_view) override { return Fail(); }

  Status DeleteAllSessions(const Context&, const std::string&) override { return Fail(); }
  Status DeleteSession(const Context&, const std::string&) override { return Fail(); }
  Result<std::map<std::string, OptBytes>> GetManySessions(const Context&, const std::vector<std::string>&) override {
    return Or(std::map<std::string, OptBytes>{});
  }
  // The typed empty value is needed: Or deduces its result from the argument, and a bare
  // std::nullopt would give a Result of the wrong type.
  Result<OptBytes> GetSession(const Context&, const std::string&) override { return Or(OptBytes{}); }
  Result<bool> HasSession(const Context&, const std::string&) override { return Or(false); }
  Status MigratePNToLID(const Context&, const JID&, const JID&) override { return Fail(); }
  Status PutManySessions(const Context&, const std::map<std::string, std::string>&) override { return Fail(); }
  Status PutSession(const Context&, const std::string&, std::string_view) override { return Fail(); }

  // Without an Error this is a success holding a null pointer, so a caller that may meet this
  // store has to test the pointer as well as the result.
  Result<PreKeyPtr> GenOnePreKey(const Context&) override { return Or(PreKeyPtr{}); }
  // The requested count is ignored; success may bring no keys at all.
  Result<std::vector<PreKeyPtr>> GetOrGenPreKeys(const Context&, uint32_t) override {
    return Or(std::vector<PreKeyPtr>{});
  }
  Result<PreKeyPtr> GetPreKey(const Context&, uint32_t) override { return Or(PreKeyPtr{}); }
  Status MarkPreKeysAsUploaded(const Context&, uint32_t) override { return Fail(); }
  Status RemovePreKey(const Context&, uint32_t) override { return Fail(); }
  Result<int> UploadedPreKeyCount(const Context&) override { return Or(0); }

  Result<OptBytes> GetSenderKey(const Context&, const std::string&, const std::string&) override {
    return Or(OptBytes{});
  }
  Status PutSenderKey(const Context&, const std::string&, const std::string&, std::string_view) override {
    return Fail();
  }

  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context&, std::string_view) override {
    return Or(std::optional<AppStateSyncKey>{});
  }
  Status PutAppStateSyncKey(const Context&, std::string_view, const AppStateSyncKey&) override { return Fail(); }

  Status DeleteAppStateMutationMACs(const Context&, const std::string&, const std::vector<std::string>&) override {
    return Fail();
  }
  Status DeleteAppStateVersion(const Context&, const std::string&) override { return Fail(); }
  Result<OptBytes> GetAppStateMutationMAC(const Context&, const std::string&, std::string_view) override {
    return Or(OptBytes{});
  }
  Result<std::pair<uint64_t, std::string>> GetAppStateVersion(const Context&, const std::string&) override {
    // The string constructor takes the count first, then the character. The result is the "none
    // stored" state that the interface promises, so a caller starts from version 0 with a hash of
    // full length.
    return Or(std::pair<uint64_t, std::string>{0, std::string(128, '\0')});
  }
  Status PutAppStateMutationMACs(const Context&, const std::string&, uint64_t,
                                 const std::vector<AppStateMutationMAC>&) override {
    return Fail();
  }
  Status PutAppStateVersion(const Context&, const std::string&, uint64_t, std::string_view) override { return Fail(); }

  Result<std::map<JID, ContactInfo>> GetAllContacts(const Context&) override {
    return Or(std::map<JID, ContactInfo>{});
  }
  Status PutAllContactNames(const Context&, const std::vector<ContactEntry>&) override { return Fail(); }
  Result<std::pair<bool, std::string>> PutBusinessName(const Context&, const JID&, const std::string&) override {
    return Or(std::pair<bool, std::string>{false, ""});
  }
  Status PutContactName(const Context&, const JID&, const std::string&, const std::string&) override { return Fail(); }
  Status PutManyRedactedPhones(const Context&, const std::vector<RedactedPhoneEntry>&) override { return Fail(); }
  Result<std::pair<bool, std::string>> PutPushName(const Context&, const JID&, const std::string&) override {
    return Or(std::pair<bool, std::string>{false, ""});
  }

  Status PutArchived(const Context&, const JID&, bool) override { return Fail(); }
  Status PutMutedUntil(const Context&, const JID&, Time) override { return Fail(); }
  Status PutPinned(const Context&, const JID&, bool) override { return Fail(); }

  Result<std::pair<OptBytes, JID>> GetMessageSecret(const Context&, const JID&, const JID&,
                                                    const std::string&) override {
    // The value-initialised pair holds absent bytes and an empty address, the form for "no
    // secret".
    return Or(std::pair<OptBytes, JID>{});
  }
  Status PutMessageSecret(const Context&, const JID&, const JID&, const std::string&, std::string_view) override {
    return Fail();
  }
  Status PutMessageSecrets(const Context&, const std::vector<MessageSecretInsert>&) override { return Fail(); }

  // The explicit int64_t matters: a plain 0 would make Or return a Result<int>.
  Result<int64_t> DeleteExpiredPrivacyTokens(const Context&, Time) override { return Or(int64_t{0}); }
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context&, const JID&) override {
    return Or(std::optional<PrivacyToken>{});
  }
  Status PutPrivacyTokens(const Context&, const std::vector<PrivacyToken>&) override { return Fail(); }

  Status DeleteNCTSalt(const Context&) override { return Fail(); }
  Result<OptBytes> GetNCTSalt(const Context&) override { return Or(OptBytes{}); }
  Status PutNCTSalt(const Context&, std::string_view) override { return Fail(); }

  // The event buffer never fails: a deleted device simply buffers nothing.
  Status AddOutgoingEvent(const Context&, const JID&, const std::string&, const std::string&,
                          std::string_view) override {
    return platform::Ok();
  }
  Status ClearBufferedEventPlaintext(const Context&, std::string_view) override { return platform::Ok(); }
  Status DeleteOldBufferedHashes(const Context&) override { return platform::Ok(); }
  Status DeleteOldOutgoingEvents(const Context&) override { return platform::Ok(); }
  // The caller's context is passed on unchanged and nothing is rolled back when the function
  // fails. Its status is returned as it is, so this call can still fail although the buffer itself
  // does not.
  Status DoDecryptionTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) override {
    return fn(ctx);
  }
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context&, std::string_view) override {
    // Doesn't go through Or, so a set Error has no effect here; each hash looks unknown.
    return std::optional<BufferedEvent>{};
  }
  Result<std::pair<std::string, std::string>> GetOutgoingEvent(const Context&, const JID&, const JID&,
                                                               const std::string&) override {
    // A success with empty format and plaintext, even when Error is set.
    return std::pair<std::string, std::string>{};
  }
  Status PutBufferedEvent(const Context&, std::string_view, std::string_view, Time, bool = false) override {
    return platform::Ok();
  }

  Result<JID> GetLIDForPN(const Context&, const JID&) override { return Or(JID{}); }
  Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context&, const std::vector<JID>&) override {
    return Or(std::map<JID, JID>{});
  }
  Result<JID> GetPNForLID(const Context&, const JID&) override { return Or(JID{}); }
  Status PutLIDMapping(const Context&, const JID&, const JID&) override { return Fail(); }
  Status PutManyLIDMappings(const Context&, const std::vector<LIDMapping>&) override { return Fail(); }

  Status DeleteDevice(const Context&, Device&) override { return Fail(); }
  Status PutDevice(const Context&, Device&) override { return Fail(); }

 private:
  // The path of operations that return no value. The qualified platform::Fail is needed, since an
  // unqualified Fail in here names this method, which takes no argument.
  Status Fail() const {
    if (Error) return platform::Fail(*Error);
    return platform::Ok();
  }
  // The path of operations that return a value. T comes from the argument and has to be the value
  // type the override declares: Or(0) yields a Result<int> holding 0 when Error is empty, and the
  // error otherwise.
  template <class T>
  Result<T> Or(T zero) const {
    if (Error) return platform::Fail(*Error);
    return zero;
  }
};

}  // namespace kolvanic::store
