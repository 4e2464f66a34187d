// The Signal tables of the per-device SQL store: identity keys, sessions,
// one-time pre-keys and sender keys.
#include <mutex>

#include "kolvanic/store/sqlstore/internal.h"

namespace kolvanic::store::sqlstore {

namespace sql = platform::sql;
using platform::Error;
using platform::Fail;
using platform::Ok;

namespace {

using internal::Done;
using internal::UserRange;

}  // namespace

// The JID is turned into text once and kept, device number included. Each query below compares or
// writes this text as the owner, so it has to equal the text that earlier rows were stored under.
SQLStore::SQLStore(std::shared_ptr<Container> container, const JID& jid)
    : container_(std::move(container)), jid_(jid.String()) {}

// Asks the container's shared handle on each call instead of keeping a copy, so after Close the
// next call gets ErrDatabaseClosed. The shared_ptr handed back keeps the connection open until the
// caller drops it.
Result<std::shared_ptr<sql::Database>> SQLStore::db() const { return container_->shared()->Get(); }

// ---- Identity keys ----

Status SQLStore::PutIdentity(const Context& ctx, const std::string& address, std::string_view key) {
  KOLVANIC_DB(d);
  // A second key for the same address replaces the first, and IsTrustedIdentity then compares
  // against the new one.
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
                        "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
                        jid_, address, sql::Blob{key}));
}

Status SQLStore::DeleteAllIdentities(const Context& ctx, const std::string& user) {
  KOLVANIC_DB(d);
  // The user's addresses are matched as a text range, from inclusive and to exclusive. LIKE would
  // treat _ and % in a user part as wildcards, so deleting 123_1 could also take 12301:0.
  const auto [from, to] = UserRange(user);
  return Done(sql::Exec(ctx, d,
                        "DELETE FROM kolvanic_identity_keys WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3", jid_,
                        from, to));
}

Status SQLStore::DeleteIdentity(const Context& ctx, const std::string& address) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d, "DELETE FROM kolvanic_identity_keys WHERE our_jid=$1 AND their_id=$2", jid_, address));
}

Result<bool> SQLStore::IsTrustedIdentity(const Context& ctx, const std::string& address, std::string_view key) {
  KOLVANIC_DB(d);
  auto stored = sql::QueryRow(
      ctx, d, "SELECT identity FROM kolvanic_identity_keys WHERE our_jid=$1 AND their_id=$2",
      [](const sql::Statement& s) -> Result<std::string> { return s.ColumnBlob(0); }, jid_, address);
  if (!stored) {
    // Only a missing row counts as a first use. Any other query failure is passed on, so a
    // database error is not read as trust.
    if (platform::Is(stored.error(), sql::ErrNoRows)) return true;  // trust on first use
    return Fail(stored.error());
  }
  // A stored key of the wrong length is an error rather than a plain mismatch, which lets the
  // caller tell a damaged row from a changed key.
  if (stored->size() != 32) return Fail(ErrInvalidLength);
  return *stored == key;
}

// ---- Sessions ----

Result<OptBytes> SQLStore::GetSession(const Context& ctx, const std::string& address) {
  KOLVANIC_DB(d);
  auto row = sql::QueryRow(
      ctx, d, "SELECT session FROM kolvanic_sessions WHERE our_jid=$1 AND their_id=$2",
      [](const sql::Statement& s) -> Result<OptBytes> { return s.ColumnOptBlob(0); }, jid_, address);
  if (!row) {
    // A missing row and a row whose session is NULL both come back as an empty optional;
    // HasSession tells them apart.
    if (platform::Is(row.error(), sql::ErrNoRows)) return OptBytes{};
    return Fail(row.error());
  }
  return *row;
}

Result<bool> SQLStore::HasSession(const Context& ctx, const std::string& address) {
  KOLVANIC_DB(d);
  // Only the existence of the row counts. The callback reads no column, so a row with a NULL
  // session still answers true.
  auto row = sql::QueryRow(
      ctx, d, "SELECT true FROM kolvanic_sessions WHERE our_jid=$1 AND their_id=$2",
      [](const sql::Statement&) -> Result<bool> { return true; }, jid_, address);
  if (!row) {
    if (platform::Is(row.error(), sql::ErrNoRows)) return false;
    return Fail(row.error());
  }
  return true;
}

Result<std::map<std::string, OptBytes>> SQLStore::GetManySessions(const Context& ctx,
                                                                  const std::vector<std::string>& addresses) {
  std::map<std::string, OptBytes> out;
  // An empty list would leave IN () without parameters, so it is answered before any query is
  // built.
  if (addresses.empty()) return out;
  KOLVANIC_DB(d);
  // The owner takes $1, which is why the address parameters start at 2: three addresses use $2 to
  // $4. The order of args has to follow that numbering.
  std::vector<sql::Value> args{jid_};
  for (const auto& a : addresses) {
    args.emplace_back(a);
    // Each address gets an empty entry first, so one without a row still appears in the result.
    // The query then overwrites those it finds.
    out.emplace(a, std::nullopt);
  }
  auto st = sql::Each(
      ctx, d,
      "SELECT their_id, session FROM kolvanic_sessions WHERE our_jid=$1 AND their_id IN (" +
          sql::NumberedParams(2, static_cast<int>(addresses.size())) + ")",
      [&](const sql::Statement& s) -> Status {
        out[s.ColumnText(0)] = s.ColumnOptBlob(1);
        return Ok();
      },
      args);
  if (!st) return Fail(st.error());
  return out;
}

Status SQLStore::PutSession(const Context& ctx, const std::string& address, std::string_view session) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
                        "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                        jid_, address, sql::Blob{session}));
}

Status SQLStore::PutManySessions(const Context& ctx, const std::map<std::string, std::string>& sessions) {
  KOLVANIC_DB(d);
  return sql::DoTxn(ctx, d, [&](const Context& tx) -> Status {
    for (const auto& [address, session] : sessions) {
      // PutSession has to get tx, not ctx, because tx ties its statement to the transaction. The
      // first failure ends the loop and goes back to DoTxn, so a batch is not left half written.
      if (auto st = PutSession(tx, address, session); !st) return st;
    }
    return Ok();
  });
}

Status SQLStore::DeleteAllSessions(const Context& ctx, const std::string& user) {
  KOLVANIC_DB(d);
  const auto [from, to] = UserRange(user);
  return Done(sql::Exec(ctx, d, "DELETE FROM kolvanic_sessions WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3",
                        jid_, from, to));
}

Status SQLStore::DeleteSession(const Context& ctx, const std::string& address) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d, "DELETE FROM kolvanic_sessions WHERE our_jid=$1 AND their_id=$2", jid_, address));
}

// ---- Pre-keys ----

Result<uint32_t> SQLStore::getNextPreKeyID(const Context& ctx, sql::Database& d) {
  auto max = sql::QueryRow(
      ctx, d, "SELECT MAX(key_id) FROM kolvanic_pre_keys WHERE jid=$1",
      [](const sql::Statement& s) -> Result<std::optional<int64_t>> { return s.ColumnOptInt64(0); }, jid_);
  if (!max) return Fail(Error::Wrap(max.error(), "failed to query next prekey ID: %w"));
  // MAX over no rows still yields one row, holding NULL, so a device without pre-keys starts at 1;
  // with 50 as the highest id the answer is 51. Callers hold preKeyLock_ until the id is inserted.
  return max->has_value() ? static_cast<uint32_t>(**max + 1) : 1u;
}

// Only the private half is stored; ScanPreKey derives the public half again when the row is read.
// The key is returned only after its row has been inserted.
Result<PreKeyPtr> SQLStore::genOnePreKey(const Context& ctx, sql::Database& d, uint32_t id, bool uploaded) {
  auto key = util::keys::NewPreKey(id);
  auto n = sql::Exec(ctx, d, "INSERT INTO kolvanic_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
                     jid_, static_cast<int64_t>(id), sql::Blob{key->KeyPair.Priv}, uploaded);
  if (!n) return Fail(n.error());
  return key;
}

Result<PreKeyPtr> SQLStore::GenOnePreKey(const Context& ctx) {
  KOLVANIC_DB(d);
  // Held from reading the highest id until the insert; otherwise two callers could work out the
  // same next id.
  std::lock_guard lock(preKeyLock_);
  auto id = getNextPreKeyID(ctx, d);
  if (!id) return Fail(id.error());
  // Stored as uploaded from the start, so GetOrGenPreKeys does not hand this key out again and
  // UploadedPreKeyCount includes it.
  return genOnePreKey(ctx, d, *id, true);
}

namespace {

Result<PreKeyPtr> ScanPreKey(const sql::Statement& s) {
  const std::string priv = s.ColumnBlob(1);
  // The length test has to come before the key pair is built, since that result is dereferenced
  // without a check of its own.
  if (priv.size() != 32) return Fail(ErrInvalidLength);
  auto key = std::make_shared<util::keys::PreKey>();
  key->KeyID = static_cast<uint32_t>(s.ColumnInt64(0));
  key->KeyPair = *util::keys::NewKeyPairFromPrivateKey(priv);
  return key;
}

}  // namespace

// Reads the keys not yet marked as uploaded, lowest id first, and generates the rest up to count.
// New ids lie above all stored ones, so the list stays in ascending order. Until
// MarkPreKeysAsUploaded is called, the same keys are returned again.
Result<std::vector<PreKeyPtr>> SQLStore::GetOrGenPreKeys(const Context& ctx, uint32_t count) {
  KOLVANIC_DB(d);
  std::lock_guard lock(preKeyLock_);
  auto [keys, st] = sql::QueryAll(
      ctx, d, "SELECT key_id, key FROM kolvanic_pre_keys WHERE jid=$1 AND uploaded=false ORDER BY key_id LIMIT $2",
      ScanPreKey, jid_, static_cast<int64_t>(count));
  if (!st) return Fail(Error::Wrap(st.error(), "failed to query existing prekeys: %w"));
  if (keys.size() < count) {
    // Read once before the loop; while the lock is held the following ids can be counted up from
    // it.
    auto next = getNextPreKeyID(ctx, d);
    if (!next) return Fail(next.error());
    const size_t missing = count - keys.size();
    for (size_t i = 0; i < missing; ++i) {
      auto key = genOnePreKey(ctx, d, *next + static_cast<uint32_t>(i), false);
      if (!key) return Fail(Error::Wrap(key.error(), "failed to generate prekey: %w"));
      keys.push_back(std::move(*key));
    }
  }
  return keys;
}

Result<PreKeyPtr> SQLStore::GetPreKey(const Context& ctx, uint32_t id) {
  KOLVANIC_DB(d);
  auto key = sql::QueryRow(ctx, d, "SELECT key_id, key FROM kolvanic_pre_keys WHERE jid=$1 AND key_id=$2", ScanPreKey,
                           jid_, static_cast<int64_t>(id));
  if (!key) {
    // An unknown id gives a successful result holding a null pointer, so callers test the result
    // first and then the pointer.
    if (platform::Is(key.error(), sql::ErrNoRows)) return PreKeyPtr{};
    return Fail(key.error());
  }
  return *key;
}

Status SQLStore::RemovePreKey(const Context& ctx, uint32_t id) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d, "DELETE FROM kolvanic_pre_keys WHERE jid=$1 AND key_id=$2", jid_,
                        static_cast<int64_t>(id)));
}

Status SQLStore::MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) {
  KOLVANIC_DB(d);
  // The bound is inclusive and covers all lower ids of this device, so one call with the last id
  // of a batch marks the whole batch.
  return Done(sql::Exec(ctx, d, "UPDATE kolvanic_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2", jid_,
                        static_cast<int64_t>(upToID)));
}

Result<int> SQLStore::UploadedPreKeyCount(const Context& ctx) {
  KOLVANIC_DB(d);
  // COUNT yields a row even when nothing matches, so no ErrNoRows case is needed and a device
  // without uploaded keys gets 0.
  return sql::QueryRow(
      ctx, d, "SELECT COUNT(*) FROM kolvanic_pre_keys WHERE jid=$1 AND uploaded=true",
      [](const sql::Statement& s) -> Result<int> { return static_cast<int>(s.ColumnInt64(0)); }, jid_);
}

// ---- Sender keys ----

Result<OptBytes> SQLStore::GetSenderKey(const Context& ctx, const std::string& group, const std::string& user) {
  KOLVANIC_DB(d);
  auto row = sql::QueryRow(
      ctx, d, "SELECT sender_key FROM kolvanic_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
      [](const sql::Statement& s) -> Result<OptBytes> { return s.ColumnBlob(0); }, jid_, group, user);
  if (!row) {
    // No sender key for this group and user is a normal answer, returned as an empty optional.
    if (platform::Is(row.error(), sql::ErrNoRows)) return OptBytes{};
    return Fail(row.error());
  }
  return *row;
}

Status SQLStore::PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                              std::string_view session) {
  KOLVANIC_DB(d);
  return Done(sql::Exec(ctx, d,
                        "INSERT INTO kolvanic_sender_keys (our_jid, chat_id, sender_id, sender_key) "
                        "VALUES ($1, $2, $3, $4) "
                        "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
                        jid_, group, user, sql::Blob{session}));
}

}  // namespace kolvanic::store::sqlstore
