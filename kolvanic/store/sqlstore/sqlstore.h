// The per-device SQL store: every per-device store interface of one device
// record, answered from the key store's tables. Every statement is restricted
// to the device's own rows (owner column = the device JID's text), except the
// clean-up of old decrypted events.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "kolvanic/store/sqlstore/errors.h"
#include "kolvanic/store/store.h"

namespace platform::sql {
// A declaration is enough here, because the header only names the type in references and
// shared_ptr; the SQL header stays out of its users.
class Database;
}

namespace kolvanic::store::sqlstore {

class Container;

// One object serves one device and shares the database handle with the other stores of its
// container. Many lookups report an absent value as an empty optional or null pointer inside a
// successful Result, so callers check the Result before the value.
class SQLStore final : public AllSessionSpecificStores {
 public:
  SQLStore(std::shared_ptr<Container> container, const JID& jid);

  // The store co-owns its container, so the reference stays valid as long as the store exists.
  const std::shared_ptr<Container>& GetContainer() const { return container_; }
  const std::string& JIDText() const { return jid_; }

  // Identity keys.
  Status DeleteAllIdentities(const Context& ctx, const std::string& user) override;
  Status DeleteIdentity(const Context& ctx, const std::string& address) override;
  // Only compares and stores nothing: a caller that accepts a first key has to call PutIdentity
  // itself.
  Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address, std::string_view key) override;
  Status PutIdentity(const Context& ctx, const std::string& address, std::string_view key) override;

  // Sessions.
  Status DeleteAllSessions(const Context& ctx, const std::string& user) override;
  Status DeleteSession(const Context& ctx, const std::string& address) override;
  // The result is keyed by the address strings as passed in, and repeated addresses share one
  // entry.
  Result<std::map<std::string, OptBytes>> GetManySessions(const Context& ctx,
                                                          const std::vector<std::string>& addresses) override;
  Result<OptBytes> GetSession(const Context& ctx, const std::string& address) override;
  Result<bool> HasSession(const Context& ctx, const std::string& address) override;
  Status MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) override;
  Status PutManySessions(const Context& ctx, const std::map<std::string, std::string>& sessions) override;
  Status PutSession(const Context& ctx, const std::string& address, std::string_view session) override;

  // Pre-keys.
  Result<PreKeyPtr> GenOnePreKey(const Context& ctx) override;
  // On success the list holds exactly count keys, stored ones before newly generated ones.
  Result<std::vector<PreKeyPtr>> GetOrGenPreKeys(const Context& ctx, uint32_t count) override;
  Result<PreKeyPtr> GetPreKey(const Context& ctx, uint32_t id) override;
  Status MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) override;
  Status RemovePreKey(const Context& ctx, uint32_t id) override;
  Result<int> UploadedPreKeyCount(const Context& ctx) override;

  // Sender keys.
  Result<OptBytes> GetSenderKey(const Context& ctx, const std::string& group, const std::string& user) override;
  Status PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                      std::string_view session) override;

  // App state.
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, std::string_view id) override;
  // A key with a lower timestamp than the stored one is ignored without an error.
  Status PutAppStateSyncKey(const Context& ctx, std::string_view id, const AppStateSyncKey& key) override;
  Status DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                   const std::vector<std::string>& indexMACs) override;
  // Takes the mutation MACs stored under the name with it.
  Status DeleteAppStateVersion(const Context& ctx, const std::string& name) override;
  Result<OptBytes> GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                          std::string_view indexMAC) override;
  // A name without a row gives version 0 and a hash of 128 zero bytes. A saved row that itself
  // holds version 0 is reported as an error.
  Result<std::pair<uint64_t, std::string>> GetAppStateVersion(const Context& ctx, const std::string& name) override;
  Status PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                 const std::vector<AppStateMutationMAC>& macs) override;
  Status PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                            std::string_view hash) override;

  // Contacts.
  Result<std::map<JID, ContactInfo>> GetAllContacts(const Context& ctx) override;
  // When a contact occurs more than once in the list, its first entry is written and the repeats
  // are logged as a warning.
  Status PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) override;
  // The pair tells whether the name changed and what it was before. The old name is filled in only
  // on a change, and is empty when there was none.
  Result<std::pair<bool, std::string>> PutBusinessName(const Context& ctx, const JID& user,
                                                       const std::string& name) override;
  Status PutContactName(const Context& ctx, const JID& user, const std::string& firstName,
                        const std::string& fullName) override;
  // All entries are written or none.
  Status PutManyRedactedPhones(const Context& ctx, const std::vector<RedactedPhoneEntry>& entries) override;
  Result<std::pair<bool, std::string>> PutPushName(const Context& ctx, const JID& user,
                                                   const std::string& name) override;

  // Chat settings.
  Status PutArchived(const Context& ctx, const JID& chat, bool archived) override;
  // Stored in seconds since the epoch, with -1 for MuteForever() and 0 for a zero Time.
  Status PutMutedUntil(const Context& ctx, const JID& chat, Time until) override;
  Status PutPinned(const Context& ctx, const JID& chat, bool pinned) override;

  // Message secrets.
  Result<std::pair<OptBytes, JID>> GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                                    const std::string& id) override;
  // Addresses are stored without their device. The first secret for a chat, sender and id stays; a
  // later one is dropped without an error.
  Status PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, const std::string& id,
                          std::string_view secret) override;
  // Entries with an empty sender or an empty id are skipped and do not fail the batch.
  Status PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) override;

  // Privacy tokens.
  Result<int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) override;
  // Also finds a token stored under the user's other address. User in the result is the address
  // asked for, without its device.
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const JID& user) override;
  // An older timestamp leaves the stored token alone; an equal or newer one replaces it. A
  // replacement without a sender time keeps the stored sender time.
  Status PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) override;

  // NCT salt.
  Status DeleteNCTSalt(const Context& ctx) override;
  Result<OptBytes> GetNCTSalt(const Context& ctx) override;
  Status PutNCTSalt(const Context& ctx, std::string_view salt) override;

  // Event buffers.
  Status AddOutgoingEvent(const Context& ctx, const JID& chat, const std::string& id, const std::string& format,
                          std::string_view plaintext) override;
  // The row stays, so the hash is still found afterwards, with an empty plaintext.
  Status ClearBufferedEventPlaintext(const Context& ctx, std::string_view hash) override;
  Status DeleteOldBufferedHashes(const Context& ctx) override;
  Status DeleteOldOutgoingEvents(const Context& ctx) override;
  // fn has to pass the Context it receives on to its store calls; that puts them in the
  // transaction. An error returned by fn undoes their writes.
  Status DoDecryptionTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) override;
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, std::string_view hash) override;
  // Looks under chat and altChat and returns format and plaintext. A missing event is ErrNoRows
  // here, not an empty value.
  Result<std::pair<std::string, std::string>> GetOutgoingEvent(const Context& ctx, const JID& chat, const JID& altChat,
                                                               const std::string& id) override;
  // Fails when the hash is already stored.
  Status PutBufferedEvent(const Context& ctx, std::string_view hash, std::string_view plaintext,
                          Time serverTime, bool identityChanged = false) override;

 private:
  using ContactPtr = std::shared_ptr<ContactInfo>;
  Result<std::shared_ptr<platform::sql::Database>> db() const;
  // Reads one contact through the cache; contactCacheLock_ held.
  Result<ContactPtr> getContact(const Context& ctx, platform::sql::Database& db, const JID& user);
  Result<std::pair<bool, std::string>> putContactField(const Context& ctx, const JID& user, const std::string& name,
                                                       bool business);
  // Called with preKeyLock_ held, as is genOnePreKey. Neither locks it, because a std::mutex must
  // not be taken twice by one thread.
  Result<uint32_t> getNextPreKeyID(const Context& ctx, platform::sql::Database& db);
  Result<PreKeyPtr> genOnePreKey(const Context& ctx, platform::sql::Database& db, uint32_t id, bool uploaded);
  Status putChatSetting(const Context& ctx, std::string_view column, const JID& chat, int64_t value);

  std::shared_ptr<Container> container_;
  // Const after construction, so it is read without a lock.
  const std::string jid_;
  // Guards the step from the highest stored id to the new rows, not a member of this class.
  std::mutex preKeyLock_;
  std::mutex contactCacheLock_;
  std::unordered_map<JID, ContactPtr> contactCache_;  // guarded by contactCacheLock_
  std::mutex migratedMu_;
  std::set<std::string> migratedPNSessionsCache_;  // guarded by migratedMu_
};

}  // namespace kolvanic::store::sqlstore
