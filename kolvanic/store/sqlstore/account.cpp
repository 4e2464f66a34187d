// The account and message tables of the per-device SQL store: app state,
// contacts, chat settings, message secrets, privacy tokens, the NCT salt and
// the event buffers.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "kolvanic/store/device.h"
#include "kolvanic/store/sqlstore/internal.h"
#include "kolvanic/store/sqlstore/statements.h"

namespace kolvanic::store::sqlstore {

namespace sql = platform::sql;
using internal::Done;
using internal::FromUnixMillis;
using internal::FromUnixSeconds;
using internal::UnixMillis;
using internal::UnixSeconds;
using platform::Error;
using platform::Fail;
using platform::Ok;

namespace {

// The batch sizes keep the bound values of one statement under a thousand: 300 contact names need
// 1 + 300 * 3 = 901, and 400 MACs need 3 + 400 * 2 = 803. A further column in either statement
// raises these sums.
constexpr size_t kContactBatch = 300;
constexpr size_t kMACBatch = 400;
// The two limits are measured against the insert time in the event buffer and the timestamp in the
// retry buffer, both in milliseconds.
constexpr auto kBufferedEventAge = std::chrono::hours(24 * 14);
constexpr auto kOutgoingEventAge = std::chrono::hours(24 * 7);

// The statements passed in are constants of this program, so one that can't be parsed is a
// programming mistake and throws instead of returning an error. The throw comes at the first use
// of the statement, since the builders are static locals.
sql::MassInsertBuilder MustBuild(std::string_view statement) {
  auto b = sql::MassInsertBuilder::New(statement, 1);
  if (!b) throw std::logic_error("key store bulk insert: " + b.error().Text());
  return std::move(*b);
}

// The JID of a message secret or privacy token: without agent and device.
std::string Stripped(const JID& j) { return j.ToNonAD().String(); }

std::string Hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char would give an index outside the table.
  // 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The user's other address as stored text, from the LID map table: a LID
// gives its phone number and a phone number its LID; none otherwise.
Result<std::optional<std::string>> AltText(const Context& ctx, sql::Database& d, const JID& j) {
  // Server of the answer, not of j; it is joined to the user part found in the table.
  std::string_view query;
  std::string_view server;
  if (j.Server == types::HiddenUserServer) {
    query = "SELECT pn FROM kolvanic_lid_map WHERE lid=$1";
    server = types::DefaultUserServer;
  } else if (j.Server == types::DefaultUserServer) {
    query = "SELECT lid FROM kolvanic_lid_map WHERE pn=$1";
    server = types::HiddenUserServer;
  } else {
    // Groups and other servers have no second address, so no query is made.
    return std::optional<std::string>();
  }
  // The key is the user part alone: the agent and device of j don't matter, and the answer carries
  // neither.
  auto other = sql::QueryRow(
      ctx, d, query, [](const sql::Statement& s) -> Result<std::string> { return s.ColumnText(0); }, j.User);
  if (!other) {
    // A user without a mapping is a normal case and gives an empty optional; other database errors
    // go up to the caller.
    if (platform::Is(other.error(), sql::ErrNoRows)) return std::optional<std::string>();
    return Fail(other.error());
  }
  return std::optional<std::string>(other.value() + "@" + std::string(server));
}

// Of several entries for one JID the first is kept; the order stays.
template <class Entry>
std::vector<Entry> Dedup(const std::vector<Entry>& entries, size_t& removed) {
  // The JID alone decides what counts as a duplicate. For entries A, B, A the result is A, B and
  // removed is 1, even if the second A holds other values.
  std::unordered_set<JID> seen;
  std::vector<Entry> out;
  for (const auto& e : entries) {
    if (seen.insert(e.JID).second) out.push_back(e);
  }
  removed = entries.size() - out.size();
  return out;
}

}  // namespace

// On a conflict just the two name columns change, so the push name, business name and redacted
// phone saved for the same contact stay.
const sql::MassInsertBuilder& ContactNamesInsert() {
  static const sql::MassInsertBuilder b = MustBuild(
      "INSERT INTO kolvanic_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name");
  return b;
}

// Touches one column of the same table that ContactNamesInsert writes, so the two can run in
// either order without losing each other's values.
const sql::MassInsertBuilder& RedactedPhonesInsert() {
  static const sql::MassInsertBuilder b = MustBuild(
      "INSERT INTO kolvanic_contacts (our_jid, their_jid, redacted_phone) VALUES ($1, $2, $3) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone");
  return b;
}

namespace {

// The timestamp guards the whole row. With 100 stored, a token of 90 changes nothing, while one of
// 100 or 110 replaces the token. When the new sender timestamp is NULL, COALESCE keeps the stored
// one.
const sql::MassInsertBuilder& PrivacyTokensInsert() {
  static const sql::MassInsertBuilder b = MustBuild(
      "INSERT INTO kolvanic_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) "
      "VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp, "
      "sender_timestamp=COALESCE(excluded.sender_timestamp, kolvanic_privacy_tokens.sender_timestamp) "
      "WHERE excluded.timestamp >= kolvanic_privacy_tokens.timestamp");
  return b;
}

}  // namespace

// ---- App state ----

Status SQLStore::PutAppStateSyncKey(const Context& ctx, std::string_view id, const AppStateSyncKey& key) {
  // An existing key is replaced only by one with a later timestamp; with an equal or older one the
  // row stays as it is. The call still succeeds, so the caller can't tell that nothing was
  // written.
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
                        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (jid, key_id) DO UPDATE SET "
                        "key_data=excluded.key_data, timestamp=excluded.timestamp, fingerprint=excluded.fingerprint "
                        "WHERE excluded.timestamp > kolvanic_app_state_sync_keys.timestamp",
                        jid_, sql::Blob{id}, sql::Blob{key.Data}, key.Timestamp, sql::Blob{key.Fingerprint}));
}

Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Context& ctx, std::string_view id) {
  KOLVANIC_DB(d);
  auto key = sql::QueryRow(
      ctx, d, "SELECT key_data, timestamp, fingerprint FROM kolvanic_app_state_sync_keys WHERE jid=$1 AND key_id=$2",
      [](const sql::Statement& s) -> Result<std::optional<AppStateSyncKey>> {
        // The struct takes the fingerprint before the timestamp, while the query selects them the
        // other way round, hence the order 0, 2, 1.
        return AppStateSyncKey{s.ColumnBlob(0), s.ColumnBlob(2), s.ColumnInt64(1)};
      },
      jid_, sql::Blob{id});
  if (!key && platform::Is(key.error(), sql::ErrNoRows)) return std::optional<AppStateSyncKey>();
  return key;
}

// The hash has to be 128 bytes long and the version other than 0, because GetAppStateVersion
// refuses a row with anything else. Neither is checked at this point.
Status SQLStore::PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                    std::string_view hash) {
  KOLVANIC_DB(d);
  // The column is a signed 64-bit number; the cast here and the one back in GetAppStateVersion
  // keep the same bits.
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
                        "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
                        jid_, name, static_cast<int64_t>(version), sql::Blob{hash}));
}

Result<std::pair<uint64_t, std::string>> SQLStore::GetAppStateVersion(const Context& ctx, const std::string& name) {
  KOLVANIC_DB(d);
  auto row = sql::QueryRow(
      ctx, d, "SELECT version, hash FROM kolvanic_app_state_version WHERE jid=$1 AND name=$2",
      [&](const sql::Statement& s) -> Result<std::pair<uint64_t, std::string>> {
        std::pair<uint64_t, std::string> v{static_cast<uint64_t>(s.ColumnInt64(0)), s.ColumnBlob(1)};
        if (v.second.size() != 128) return Fail(ErrInvalidLength);
        // Version 0 is the answer for a name with no row, so a saved 0 would contradict it. The
        // hash goes into the error text to help find out where the row came from.
        if (v.first == 0) {
          return Fail("invalid saved app state version 0 for name " + name + " (hash " + Hex(v.second) + ")");
        }
        return v;
      },
      jid_, name);
  if (!row && platform::Is(row.error(), sql::ErrNoRows)) {
    // The starting state of a name that has not been saved: version 0 with a hash of 128 zero
    // bytes. Callers get this as a success and need no special case.
    return std::pair<uint64_t, std::string>{0, std::string(128, '\0')};
  }
  return row;
}

// After this the name is back in its starting state, and the next GetAppStateVersion answers
// version 0. The mutation MACs are in another table and are not removed here.
Status SQLStore::DeleteAppStateVersion(const Context& ctx, const std::string& name) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d, "DELETE FROM kolvanic_app_state_version WHERE jid=$1 AND name=$2", jid_, name));
}

// All batches share one transaction, so a failure in a later batch does not leave the earlier ones
// saved. The insert has no conflict clause, so a row that clashes with a unique key fails the
// whole call.
Status SQLStore::PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                         const std::vector<AppStateMutationMAC>& macs) {
  if (macs.empty()) return Ok();
  KOLVANIC_DB(d);
  return sql::DoTxn(ctx, d, [&](const Context& tx) -> Status {
    for (size_t start = 0; start < macs.size(); start += kMACBatch) {
      const size_t end = std::min(macs.size(), start + kMACBatch);
      std::string query =
          "INSERT INTO kolvanic_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      // The owner, name and version are bound once as $1 to $3 and used again by each row of the
      // batch.
      std::vector<sql::Value> args{jid_, name, static_cast<int64_t>(version)};
      for (size_t i = start; i < end; ++i) {
        // Counted before this row's values are added, so it is the number of the last parameter in
        // use. The first row sees 3 and takes $4 and $5, the second sees 5 and takes $6 and $7.
        const int n = static_cast<int>(args.size());
        if (i > start) query += ",";
        query += "($1, $2, $3, $" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) + ")";
        args.emplace_back(sql::Bytes{macs[i].IndexMAC});
        args.emplace_back(sql::Bytes{macs[i].ValueMAC});
      }
      // Must run with tx and not ctx, so that the insert belongs to the transaction.
      if (auto n = sql::Exec(tx, d, query, args); !n) return Fail(n.error());
    }
    return Ok();
  });
}

Status SQLStore::DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                           const std::vector<std::string>& indexMACs) {
  // With no MACs there is nothing to delete, and the query below would end in an empty IN list.
  if (indexMACs.empty()) return Ok();
  KOLVANIC_DB(d);
  std::vector<sql::Value> args{jid_, name};
  for (const auto& m : indexMACs) args.emplace_back(sql::Bytes{m});
  // The numbering starts at 3 because the owner and the name take $1 and $2. The version is not
  // part of the condition, so the MACs go for every version of this name.
  return Done(sql::Exec(ctx, d,
                        "DELETE FROM kolvanic_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN (" +
                            sql::NumberedParams(3, static_cast<int>(indexMACs.size())) + ")",
                        args));
}

Result<OptBytes> SQLStore::GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                  std::string_view indexMAC) {
  KOLVANIC_DB(d);
  // The same index MAC can be saved under several versions; the order picks the value of the
  // highest one.
  auto row = sql::QueryRow(
      ctx, d,
      "SELECT value_mac FROM kolvanic_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac=$3 "
      "ORDER BY version DESC LIMIT 1",
      [](const sql::Statement& s) -> Result<OptBytes> { return s.ColumnBlob(0); }, jid_, name, sql::Blob{indexMAC});
  if (!row && platform::Is(row.error(), sql::ErrNoRows)) return OptBytes{};
  return row;
}

// ---- Contacts ----

Result<SQLStore::ContactPtr> SQLStore::getContact(const Context& ctx, sql::Database& d, const JID& user) {
  // The callers hold the connection and contactCacheLock_, and must keep them while they use the
  // result. What comes back is the cached object itself, so a change made through the pointer is a
  // change to the cache.
  if (auto it = contactCache_.find(user); it != contactCache_.end()) return it->second;
  auto row = sql::QueryRow(
      ctx, d,
      "SELECT first_name, full_name, push_name, business_name, redacted_phone FROM kolvanic_contacts "
      "WHERE our_jid=$1 AND their_jid=$2",
      [](const sql::Statement& s) -> Result<ContactPtr> {
        return std::make_shared<ContactInfo>(
            ContactInfo{true, s.ColumnText(0), s.ColumnText(1), s.ColumnText(2), s.ColumnText(3), s.ColumnText(4)});
      },
      jid_, user.String());
  ContactPtr info;
  if (row) {
    info = std::move(*row);
  } else if (platform::Is(row.error(), sql::ErrNoRows)) {
    // A user without a row is cached as well, as an empty entry whose Found is not set. This saves
    // the next query, but it means that code which adds rows must update or drop such an entry.
    info = std::make_shared<ContactInfo>();
  } else {
    return Fail(row.error());
  }
  // Reached with a row or with none; a database error has returned above, so the next call tries
  // the query again.
  contactCache_[user] = info;
  return info;
}

// Returns whether the name changed and, if so, what it was before. Setting "Ann" on an unknown
// user gives true and an empty text; setting "Ann" again gives false. The locks are held from the
// read to the cache update, so another caller can't change the name in between.
Result<std::pair<bool, std::string>> SQLStore::putContactField(const Context& ctx, const JID& user,
                                                               const std::string& name, bool business) {
  KOLVANIC_DB(d);
  // The connection before the cache lock, as everywhere (see lidmap.h).
  auto connection = d.Lock();
  std::lock_guard lock(contactCacheLock_);
  auto info = getContact(ctx, d, user);
  if (!info) return Fail(info.error());
  // A reference into the cached entry, so the exchange further down updates the cache directly.
  std::string& field = business ? (*info)->BusinessName : (*info)->PushName;
  // An unchanged name costs no write. This also means that an empty name for an unknown user
  // creates no row.
  if (field == name) return std::pair<bool, std::string>{false, ""};
  auto n = sql::Exec(ctx, d,
                     business ? "INSERT INTO kolvanic_contacts (our_jid, their_jid, business_name) VALUES ($1, $2, $3) "
                                "ON CONFLICT (our_jid, their_jid) DO UPDATE SET business_name=excluded.business_name"
                              : "INSERT INTO kolvanic_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, $3) "
                                "ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name=excluded.push_name",
                     jid_, user.String(), name);
  if (!n) return Fail(n.error());
  // The cache changes after the write has succeeded; a failed one returns above and leaves the old
  // name in place.
  std::string previous = std::exchange(field, name);
  (*info)->Found = true;
  return std::pair<bool, std::string>{true, std::move(previous)};
}

Result<std::pair<bool, std::string>> SQLStore::PutPushName(const Context& ctx, const JID& user,
                                                           const std::string& name) {
  return putContactField(ctx, user, name, false);
}

Result<std::pair<bool, std::string>> SQLStore::PutBusinessName(const Context& ctx, const JID& user,
                                                               const std::string& name) {
  return putContactField(ctx, user, name, true);
}

Status SQLStore::PutContactName(const Context& ctx, const JID& user, const std::string& firstName,
                                const std::string& fullName) {
  KOLVANIC_DB(d);
  auto connection = d.Lock();
  std::lock_guard lock(contactCacheLock_);
  auto info = getContact(ctx, d, user);
  if (!info) return Fail(info.error());
  // Both names have to match to skip the write, since the statement below sets the two together.
  // An unknown user with two empty names is skipped as well and gets no row.
  if ((*info)->FirstName == firstName && (*info)->FullName == fullName) return Ok();
  auto n = sql::Exec(ctx, d,
                     "INSERT INTO kolvanic_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
                     "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                     "full_name=excluded.full_name",
                     jid_, user.String(), firstName, fullName);
  if (!n) return Fail(n.error());
  (*info)->FirstName = firstName;
  (*info)->FullName = fullName;
  (*info)->Found = true;
  return Ok();
}

namespace {

// Writes `rows` (each a list of texts) in batches through `builder`, in one
// transaction; `then` runs once it has committed.
Status BulkUpsert(const Context& ctx, sql::Database& d, const std::string& owner, const sql::MassInsertBuilder& builder,
                  const std::vector<std::vector<std::string>>& rows, std::function<void()> then) {
  return sql::DoTxn(ctx, d, [&](const Context& tx) -> Status {
    // 650 rows are written as batches of 300, 300 and 50.
    for (size_t start = 0; start < rows.size(); start += kContactBatch) {
      const size_t end = std::min(rows.size(), start + kContactBatch);
      // The owner comes first and once per statement, followed by the values of each row in the
      // order of the builder's columns.
      std::vector<sql::Value> args{owner};
      for (size_t i = start; i < end; ++i) {
        for (const auto& v : rows[i]) args.emplace_back(v);
      }
      // The statement is built for the actual number of rows, because the last batch is usually
      // shorter.
      if (auto n = sql::Exec(tx, d, builder.Build(end - start), args); !n) return Fail(n.error());
    }
    // Registered after the last batch has succeeded, so a failed batch returns before this and the
    // callback is not run. The callback is moved out here, so the body can hand it over just once.
    sql::AfterCommit(tx, d, std::move(then));
    return Ok();
  });
}

}  // namespace

Status SQLStore::PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) {
  if (contacts.empty()) return Ok();
  KOLVANIC_DB(d);
  size_t removed = 0;
  // Where a contact comes twice, its first names are the ones saved; the others are dropped with a
  // warning and no error.
  const auto entries = Dedup(contacts, removed);
  if (removed > 0) {
    container_->log().Warn(std::to_string(removed) + " duplicate contacts found in PutAllContactNames");
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : entries) rows.push_back(e.GetMassInsertValues());
  // Drops the whole cache, including the entries for users without a row, which would otherwise
  // hide the contacts just added. The next look-up reads them from the table again.
  return BulkUpsert(ctx, d, jid_, ContactNamesInsert(), rows, [this] {
    std::lock_guard lock(contactCacheLock_);
    contactCache_.clear();
  });
}

Status SQLStore::PutManyRedactedPhones(const Context& ctx, const std::vector<RedactedPhoneEntry>& entries) {
  if (entries.empty()) return Ok();
  KOLVANIC_DB(d);
  size_t removed = 0;
  // Not const, because the list is moved into the callback below. The rows have to be built from
  // it before that.
  auto kept = Dedup(entries, removed);
  if (removed > 0) {
    container_->log().Warn(std::to_string(removed) + " duplicate contacts found in PutManyRedactedPhones");
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : kept) rows.push_back(e.GetMassInsertValues());
  return BulkUpsert(ctx, d, jid_, RedactedPhonesInsert(), rows, [this, kept = std::move(kept)] {
    std::lock_guard lock(contactCacheLock_);
    for (const auto& e : kept) {
      auto it = contactCache_.find(e.JID);
      // Only an entry with another number is dropped; the rest of the cache stays useful. An entry
      // for a user without a row has an empty number, so it goes as soon as a real one is saved.
      if (it != contactCache_.end() && it->second->RedactedPhone != e.RedactedPhone) contactCache_.erase(it);
    }
  });
}

// Reads the table and not the cache, and refills the cache on the way. Both locks are held for the
// whole read, so no name can be changed through this store halfway.
Result<std::map<JID, ContactInfo>> SQLStore::GetAllContacts(const Context& ctx) {
  KOLVANIC_DB(d);
  auto connection = d.Lock();
  std::lock_guard lock(contactCacheLock_);
  std::map<JID, ContactInfo> out;
  auto st = sql::Each(
      ctx, d,
      "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone FROM kolvanic_contacts "
      "WHERE our_jid=$1",
      [&](const sql::Statement& s) -> Status {
        // One address that can't be parsed ends the read with an error, and no partial list is
        // returned.
        auto j = types::ParseJID(s.ColumnView(0));
        if (!j) return Fail(Error::Wrap(j.error(), "error scanning row: %w"));
        auto info = std::make_shared<ContactInfo>(
            ContactInfo{true, s.ColumnText(1), s.ColumnText(2), s.ColumnText(3), s.ColumnText(4), s.ColumnText(5)});
        contactCache_[*j] = info;
        // A copy, so the caller can change the result without touching the cached entry.
        out[*j] = *info;
        return Ok();
      },
      jid_);
  if (!st) return Fail(st.error());
  return out;
}

// ---- Chat settings ----

Status SQLStore::putChatSetting(const Context& ctx, std::string_view column, const JID& chat, int64_t value) {
  KOLVANIC_DB(d);
  const std::string col(column);  // one of the three program constants below
  // A column name can't be a bound parameter, so it is joined into the text. Just the named column
  // is updated: muting a chat leaves its pinned and archived values alone.
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_chat_settings (our_jid, chat_jid, " + col + ") VALUES ($1, $2, $3) " +
                            "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET " + col + "=excluded." + col,
                        jid_, chat.String(), value));
}

// Three cases share one column: -1 for muted forever, 0 for not muted, and otherwise the end in
// Unix seconds. The forever marker has to be caught before the conversion, or it would be saved as
// a huge date.
Status SQLStore::PutMutedUntil(const Context& ctx, const JID& chat, Time until) {
  int64_t value = 0;
  if (until == MuteForever()) {
    value = -1;
  } else if (until != Time{}) {
    value = UnixSeconds(until);
  }
  return putChatSetting(ctx, "muted_until", chat, value);
}

Status SQLStore::PutPinned(const Context& ctx, const JID& chat, bool pinned) {
  // The flag is stored as a number, 1 for true and 0 for false.
  return putChatSetting(ctx, "pinned", chat, pinned);
}

Status SQLStore::PutArchived(const Context& ctx, const JID& chat, bool archived) {
  return putChatSetting(ctx, "archived", chat, archived);
}

// ---- Message secrets ----

Status SQLStore::PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, const std::string& id,
                                  std::string_view secret) {
  KOLVANIC_DB(d);
  // The first secret saved for a message stays; a later one for the same key is ignored without an
  // error. Both addresses are stripped, as GetMessageSecret does before it searches, so one
  // device's write is found for the user as a whole.
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
                        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                        jid_, Stripped(chat), Stripped(sender), id, sql::Blob{secret}));
}

Status SQLStore::PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) {
  if (inserts.empty()) return Ok();
  KOLVANIC_DB(d);
  return sql::DoTxn(ctx, d, [&](const Context& tx) -> Status {
    for (const auto& m : inserts) {
      // An incomplete entry is skipped silently and the rest are still saved. A database error, in
      // contrast, ends the loop and fails the whole call.
      if (m.Chat.Server.empty() || m.Sender.Server.empty() || m.ID.empty() || m.Secret.empty()) continue;
      // Passing tx makes the single insert part of this transaction.
      if (auto st = PutMessageSecret(tx, m.Chat, m.Sender, m.ID, m.Secret); !st) return st;
    }
    return Ok();
  });
}

// The secret may have been saved under a phone number or under a LID, for the chat and for the
// sender independently, so the query accepts both forms of each. The JID returned is the sender as
// saved, which can be the other form of the one asked for.
Result<std::pair<OptBytes, JID>> SQLStore::GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                                            const std::string& id) {
  KOLVANIC_DB(d);
  const JID c = chat.ToNonAD();
  const JID s = sender.ToNonAD();
  auto altChat = AltText(ctx, d, c);
  if (!altChat) return Fail(altChat.error());
  auto altSender = AltText(ctx, d, s);
  if (!altSender) return Fail(altSender.error());
  auto row = sql::QueryRow(
      ctx, d,
      "SELECT key, sender_jid FROM kolvanic_message_secrets WHERE our_jid=$1 AND message_id=$2 "
      "AND chat_jid IN ($3, $4) AND sender_jid IN ($5, $6) LIMIT 1",
      [](const sql::Statement& st) -> Result<std::pair<OptBytes, JID>> {
        auto j = types::ParseJID(st.ColumnView(1));
        if (!j) return Fail(j.error());
        return std::pair<OptBytes, JID>{st.ColumnBlob(0), *j};
      },
      jid_, id, c.String(), *altChat, s.String(), *altSender);
  // No secret is a success with an empty first part, so the caller has to look at it before using
  // the JID.
  if (!row && platform::Is(row.error(), sql::ErrNoRows)) return std::pair<OptBytes, JID>{};
  return row;
}

// ---- Privacy tokens ----

Status SQLStore::PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) {
  if (tokens.empty()) return Ok();
  KOLVANIC_DB(d);
  // The owner once, then four values per token in the column order of PrivacyTokensInsert: two
  // tokens give 1 + 2 * 4 = 9 values.
  std::vector<sql::Value> args{jid_};
  for (const auto& t : tokens) {
    args.emplace_back(Stripped(t.User));
    args.emplace_back(sql::Bytes{t.Token});
    args.emplace_back(UnixSeconds(t.Timestamp));
    // An unset time is written as NULL and not as 0, because NULL is what makes the statement keep
    // the sender timestamp it already has.
    if (t.SenderTimestamp == Time{}) {
      args.emplace_back(sql::Null{});
    } else {
      args.emplace_back(UnixSeconds(t.SenderTimestamp));
    }
  }
  return Done(sql::Exec(ctx, d, PrivacyTokensInsert().Build(tokens.size()), args));
}

Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const Context& ctx, const JID& user) {
  KOLVANIC_DB(d);
  const JID u = user.ToNonAD();
  auto alt = AltText(ctx, d, u);
  if (!alt) return Fail(alt.error());
  // A user can have a token under each of the two addresses; the later timestamp wins. Without a
  // second address the first one is bound twice, which fills both places and changes nothing in
  // the result.
  auto row = sql::QueryRow(
      ctx, d,
      "SELECT token, timestamp, sender_timestamp FROM kolvanic_privacy_tokens WHERE our_jid=$1 "
      "AND their_jid IN ($2, $3) ORDER BY timestamp DESC LIMIT 1",
      [&](const sql::Statement& s) -> Result<std::optional<PrivacyToken>> {
        PrivacyToken t;
        // The address asked for, without agent and device, even if the row was saved under the
        // other one.
        t.User = u;
        t.Token = s.ColumnBlob(0);
        t.Timestamp = FromUnixSeconds(s.ColumnInt64(1));
        // A NULL leaves the field unset, the reverse of what PutPrivacyTokens does.
        if (auto sent = s.ColumnOptInt64(2)) t.SenderTimestamp = FromUnixSeconds(*sent);
        return t;
      },
      jid_, u.String(), alt->value_or(u.String()));
  if (!row && platform::Is(row.error(), sql::ErrNoRows)) return std::optional<PrivacyToken>();
  return row;
}

Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) {
  KOLVANIC_DB(d);
  // A token whose timestamp is equal to the cutoff stays. The cutoff is compared in whole seconds,
  // like the stored times.
  return sql::Exec(ctx, d, "DELETE FROM kolvanic_privacy_tokens WHERE our_jid=$1 AND timestamp<$2", jid_,
                   UnixSeconds(cutoff));
}

// ---- NCT salt ----

Status SQLStore::PutNCTSalt(const Context& ctx, std::string_view salt) {
  KOLVANIC_DB(d);
  // One salt per device: the conflict is on our_jid alone, so a new salt takes the place of the
  // old.
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_nct_salt (our_jid, salt) VALUES ($1, $2) "
                        "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
                        jid_, sql::Blob{salt}));
}

Result<OptBytes> SQLStore::GetNCTSalt(const Context& ctx) {
  KOLVANIC_DB(d);
  auto row = sql::QueryRow(
      ctx, d, "SELECT salt FROM kolvanic_nct_salt WHERE our_jid=$1",
      [](const sql::Statement& s) -> Result<OptBytes> { return s.ColumnBlob(0); }, jid_);
  if (!row && platform::Is(row.error(), sql::ErrNoRows)) return OptBytes{};
  return row;
}

Status SQLStore::DeleteNCTSalt(const Context& ctx) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d, "DELETE FROM kolvanic_nct_salt WHERE our_jid=$1", jid_));
}

// ---- Event buffers ----

Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const Context& ctx, std::string_view hash) {
  KOLVANIC_DB(d);
  auto row = sql::QueryRow(
      ctx, d,
      "SELECT plaintext, server_timestamp, insert_timestamp, identity_changed FROM kolvanic_event_buffer "
      "WHERE our_jid=$1 AND ciphertext_hash=$2",
      [](const sql::Statement& s) -> Result<std::optional<BufferedEvent>> {
        // The two times have different units: the insert time in column 2 is in milliseconds, the
        // server time in column 1 in seconds. The plaintext is optional, so an event whose text
        // was cleared can be told from one that isn't there.
        return BufferedEvent{s.ColumnOptBlob(0), FromUnixMillis(s.ColumnInt64(2)), FromUnixSeconds(s.ColumnInt64(1)),
                             s.ColumnInt64(3) != 0};
      },
      jid_, sql::Blob{hash});
  if (!row && platform::Is(row.error(), sql::ErrNoRows)) return std::optional<BufferedEvent>();
  return row;
}

// A plain insert with no conflict clause, so unlike AddOutgoingEvent it does not replace an
// existing row. The insert time comes from the local clock and decides when the row is removed.
Status SQLStore::PutBufferedEvent(const Context& ctx, std::string_view hash, std::string_view plaintext,
                                  Time serverTime, bool identityChanged) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
                        "insert_timestamp, identity_changed) VALUES ($1, $2, $3, $4, $5, $6)",
                        jid_, sql::Blob{hash}, sql::Blob{plaintext}, UnixSeconds(serverTime),
                        UnixMillis(std::chrono::system_clock::now()), identityChanged));
}

// Keeps the row and its hash, so GetBufferedEvent still finds the event after its text is gone. A
// hash without a row is no error.
Status SQLStore::ClearBufferedEventPlaintext(const Context& ctx, std::string_view hash) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d,
                        "UPDATE kolvanic_event_buffer SET plaintext=NULL WHERE our_jid=$1 AND ciphertext_hash=$2",
                        jid_, sql::Blob{hash}));
}

Status SQLStore::DeleteOldBufferedHashes(const Context& ctx) {
  KOLVANIC_DB(d);
  // Every device's rows: the age alone decides.
  return Done(sql::Exec(ctx, d, "DELETE FROM kolvanic_event_buffer WHERE insert_timestamp<$1",
                        UnixMillis(std::chrono::system_clock::now() - kBufferedEventAge)));
}

Status SQLStore::DoDecryptionTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) {
  KOLVANIC_DB(d);
  // Inside a batch's transaction, one decryption that fails takes back only its own changes.
  return sql::InSavepoint(ctx, d, fn);
}

// Saving the same message of a chat again replaces its format and text and renews the timestamp,
// so its seven days start over.
Status SQLStore::AddOutgoingEvent(const Context& ctx, const JID& chat, const std::string& id,
                                  const std::string& format, std::string_view plaintext) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, "
                        "timestamp) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (our_jid, chat_jid, message_id) "
                        "DO UPDATE SET format=excluded.format, plaintext=excluded.plaintext, "
                        "timestamp=excluded.timestamp",
                        jid_, chat.String(), id, format, sql::Blob{plaintext},
                        UnixMillis(std::chrono::system_clock::now())));
}

// The chat may have been saved under either address, so both are tried, exactly as given and
// without stripping the device. A missing event comes back as the error ErrNoRows, not as an empty
// success as in GetBufferedEvent.
Result<std::pair<std::string, std::string>> SQLStore::GetOutgoingEvent(const Context& ctx, const JID& chat,
                                                                       const JID& altChat, const std::string& id) {
  KOLVANIC_DB(d);
  return sql::QueryRow(
      ctx, d,
      "SELECT format, plaintext FROM kolvanic_retry_buffer WHERE our_jid=$1 AND chat_jid IN ($2, $3) "
      "AND message_id=$4 LIMIT 1",
      [](const sql::Statement& s) -> Result<std::pair<std::string, std::string>> {
        return std::pair<std::string, std::string>{s.ColumnText(0), s.ColumnBlob(1)};
      },
      jid_, chat.String(), altChat.String(), id);
}

Status SQLStore::DeleteOldOutgoingEvents(const Context& ctx) {
  KOLVANIC_DB(d);
  // Limited to this device's rows, unlike the clean-up of the event buffer above.
  return Done(sql::Exec(ctx, d, "DELETE FROM kolvanic_retry_buffer WHERE our_jid=$1 AND timestamp<$2", jid_,
                        UnixMillis(std::chrono::system_clock::now() - kOutgoingEventAge)));
}

}  // namespace kolvanic::store::sqlstore
