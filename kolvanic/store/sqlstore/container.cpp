/*
 * Moves Device records to and from rows of kolvanic_device and hands out the objects that share
 * one database handle. Each call that runs SQL first asks that shared handle for the connection
 * and returns its error, so calls made after Close fail cleanly. Upgrade must have succeeded
 * before devices are read or written, because it brings the tables up to date. A record from
 * NewDevice has keys but no JID; once it has one, PutDevice stores it and binds it, while
 * GetDevice rebuilds and binds a stored one.
 */
#include "kolvanic/store/sqlstore/container.h"

#include <stdexcept>

#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/store/sqlstore/sqlstore.h"
#include "kolvanic/store/sqlstore/statements.h"
#include "kolvanic/store/sqlstore/upgrades/upgrades.h"
#include "platform/base/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/query.h"
#include "platform/sql/sql.h"

namespace kolvanic::store::sqlstore {

namespace sql = platform::sql;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using types::JID;


namespace {

// What every container shares is prepared when the program starts, so that a
// malformed embedded upgrade file or bulk-insert statement stops it at once.
[[maybe_unused]] const bool kPreparedAtStart = [] {
  (void)upgrades::Table();
  (void)ContactNamesInsert();
  (void)RedactedPhonesInsert();
  return true;
}();

// The order is a contract: GetDevice reads by position, 0 for jid up to 18 for
// companion_meta_nonce, and PutDevice binds $1 to $19 in the same order. A column added in the
// middle shifts every later index, placeholder and argument.
constexpr std::string_view kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
    "adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, business_name, "
    "push_name, duduvuzi_uuid, lid_migration_ts, companion_meta_nonce";

// Writes the lower-case 8-4-4-4-12 form. The dashes go before bytes 4, 6, 8 and 10, so 12 34 56 78
// 9a bc begins as 12345678-9abc.
std::string UUIDText(const std::array<uint8_t, 16>& u) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[u[i] >> 4];
    out += hex[u[i] & 15];
  }
  return out;
}

// The all-zero UUID means "not set": PutDevice stores it as NULL, and GetDevice leaves the field
// untouched when it reads NULL.
bool IsZero(const std::array<uint8_t, 16>& u) {
  for (uint8_t b : u) {
    if (b != 0) return false;
  }
  return true;
}

// Takes either case; -1 marks a character that is no hex digit, and ParseUUID must test for it
// before combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UUID's text form or its 16 raw bytes.
Result<std::array<uint8_t, 16>> ParseUUID(std::string_view v) {
  std::array<uint8_t, 16> out{};
  // Length alone picks the form. Sixteen characters cannot be a text UUID, which needs at least 32
  // digits, so they are taken as raw bytes.
  if (v.size() == 16) {
    for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v[i]);
    return out;
  }
  std::string hex;
  // Dashes are dropped wherever they stand, so the 36-character form and 32 bare digits both leave
  // 32 here. The length in the error is that of the input, dashes included.
  for (char c : v) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32) return Fail("invalid UUID length: " + std::to_string(v.size()));
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    // The shift binds tighter than the or: for "4d", hi is 4 and lo is 13, giving 0x40 | 0x0d =
    // 0x4d.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Takes the getter as a member pointer so that the four account columns share one null check; a
// device without an account yields empty strings.
std::string AccountField(const Device& d, const std::string& (OXAdv::ADVSignedDeviceIdentity::*get)() const) {
  if (!d.Account) return {};
  return ((*d.Account).*get)();
}

}  // namespace

Dialect ParseDialect(std::string_view name) {
  const std::string lower = platform::ToLowerASCII(name);
  // Only the start of the name is compared, so suffixes pass: "SQLite3-fk-wal" is SQLite and
  // "pgx/v5" is PostgreSQL.
  if (lower.starts_with("sqlite") || lower.starts_with("litestream")) return Dialect::kSQLite;
  if (lower.starts_with("postgres") || lower.starts_with("pgx")) return Dialect::kPostgres;
  throw std::invalid_argument("unknown dialect '" + std::string(name) + "'");
}

// Members are initialised in their declared order, not in the order written here. deviceLog_ reads
// log_ and lidMap_ reads db_, so the class must keep declaring those two first.
Container::Container(Key, std::shared_ptr<platform::sql::Database> db, Dialect dialect, platform::log::Logger log)
    : db_(std::make_shared<SharedDB>(std::move(db))),
      dialect_(dialect),
      log_(std::move(log)),
      deviceLog_(util::log::Structured(log_)),
      lidMap_(std::make_shared<CachedLIDMap>(db_)) {}

std::shared_ptr<Container> Container::NewWithDB(std::shared_ptr<platform::sql::Database> db, std::string_view dialect,
                                                platform::log::Logger log) {
  // The container has to live in a shared_ptr, since shared_from_this throws without one and
  // NewDevice, NewSQLStore and binding all call it. An unknown dialect throws before any container
  // exists.
  return std::make_shared<Container>(Key(), std::move(db), ParseDialect(dialect), std::move(log));
}

platform::Status Container::Upgrade(const platform::Context& ctx) {
  auto db = db_->Get();
  if (!db) return Fail(db.error());
  // SQLite enforces foreign keys only where the connection has them switched on, and DeleteDevice
  // counts on them to remove dependent rows. The check therefore comes before any schema change;
  // PostgreSQL has no such switch to read.
  if (dialect_ == Dialect::kSQLite) {
    auto on = sql::QueryRow(ctx, **db, "PRAGMA foreign_keys",
                            [](const sql::Statement& s) -> Result<bool> { return s.ColumnInt64(0) != 0; });
    if (!on) return Fail(Error::Wrap(on.error(), "failed to check if foreign keys are enabled: %w"));
    if (!*on) return Fail(ErrForeignKeysDisabled);
  }
  return upgrades::Upgrade(ctx, **db, upgrades::Table(), kVersionTable);
}

platform::Status Container::Close() {
  db_->Close();
  return Ok();
}

std::shared_ptr<SQLStore> Container::NewSQLStore(const JID& jid) {
  return std::make_shared<SQLStore>(shared_from_this(), jid);
}

void Container::initializeDevice(Device& device, const JID& jid) {
  device.Bind(NewSQLStore(jid), lidMap_, shared_from_this());
}

std::shared_ptr<Device> Container::NewDevice() {
  auto d = std::make_shared<Device>();
  d->Log = deviceLog_;
  d->NoiseKey = util::keys::NewKeyPair();
  d->IdentityKey = util::keys::NewKeyPair();
  auto draw = platform::crypto::RandomBytes(8);
  auto adv = platform::crypto::RandomBytes(32);
  // The return type has no room for an error, so a failed draw throws instead of producing a
  // record with weak secrets.
  if (!draw || !adv) throw std::runtime_error("secure random source failed");
  uint32_t reg = 0;
  // Reads bytes 0 to 3 with the first as the highest: 01 02 03 04 becomes 0x01020304. Without the
  // cast, a signed char of 0x80 or more would extend its sign and overwrite the bits above it.
  for (size_t i = 0; i < 4; ++i) reg = reg << 8 | static_cast<uint8_t>((*draw)[i]);  // the upper half
  d->RegistrationID = reg;
  d->SetAdvSecretKey(std::move(*adv));
  // The identity key signs the pre-key, so it has to be generated first. The argument 1 becomes
  // the pre-key's KeyID.
  d->SignedPreKey = d->IdentityKey->CreateSignedPreKey(1);
  // Gives the unbound record a way to reach PutDevice, so its first Save works before any store is
  // attached.
  d->SetContainer(shared_from_this());
  return d;
}

Result<std::shared_ptr<Device>> Container::GetDevice(const platform::Context& ctx, const JID& jid) {
  auto db = db_->Get();
  if (!db) return Fail(db.error());
  auto row = sql::QueryRow(
      ctx, **db, "SELECT " + std::string(kDeviceColumns) + " FROM kolvanic_device WHERE jid=$1",
      [&](const sql::Statement& s) -> Result<std::shared_ptr<Device>> {
        auto d = std::make_shared<Device>();
        d->Log = deviceLog_;
        // Allocated here because the key pair, ID and signature are written into it further down.
        d->SignedPreKey = std::make_shared<util::keys::PreKey>();
        auto id = types::ParseJID(s.ColumnView(0));
        if (!id) return Fail(Error::Wrap(id.error(), "failed to scan session: %w"));
        if (!s.ColumnIsNull(1)) {
          auto lid = types::ParseJID(s.ColumnView(1));
          if (!lid) return Fail(Error::Wrap(lid.error(), "failed to scan session: %w"));
          d->SetLID(*lid);
        }
        d->RegistrationID = static_cast<uint32_t>(s.ColumnInt64(2));
        const std::string noise = s.ColumnBlob(3);
        const std::string identity = s.ColumnBlob(4);
        const std::string preKey = s.ColumnBlob(5);
        const std::string preKeySig = s.ColumnBlob(7);
        // Checked before any key pair is derived, so a truncated blob is reported as
        // ErrInvalidLength. The empty blob that PutDevice passes for a missing key would be
        // refused here too.
        if (noise.size() != 32 || identity.size() != 32 || preKey.size() != 32 || preKeySig.size() != 64) {
          return Fail(ErrInvalidLength);
        }
        // Only private halves are stored; the public halves are computed again from them.
        d->NoiseKey = util::keys::NewKeyPairFromPrivateKey(noise);
        d->IdentityKey = util::keys::NewKeyPairFromPrivateKey(identity);
        d->SignedPreKey->KeyPair = *util::keys::NewKeyPairFromPrivateKey(preKey);
        d->SignedPreKey->KeyID = static_cast<uint32_t>(s.ColumnInt64(6));
        d->SignedPreKey->Signature = preKeySig;
        d->SetAdvSecretKey(s.ColumnBlob(8));
        // A loaded record has an Account even if the device was saved without one; its fields are
        // then empty.
        d->Account = std::make_shared<OXAdv::ADVSignedDeviceIdentity>();
        d->Account->set_details(s.ColumnBlob(9));
        d->Account->set_accountsignature(s.ColumnBlob(10));
        d->Account->set_accountsignaturekey(s.ColumnBlob(11));
        d->Account->set_devicesignature(s.ColumnBlob(12));
        d->Platform = s.ColumnText(13);
        d->BusinessName = s.ColumnText(14);
        d->PushName = s.ColumnText(15);
        if (!s.ColumnIsNull(16)) {
          auto u = ParseUUID(s.ColumnBlob(16));
          if (!u) return Fail(Error::Wrap(u.error(), "failed to scan session: %w"));
          d->DuduvuziUUID = *u;
        }
        d->LIDMigrationTimestamp = s.ColumnInt64(17);
        d->CompanionMetaNonce = s.ColumnText(18);
        d->SetID(*id);
        return d;
      },
      jid.String());
  if (!row) {
    // An empty result arrives as an error. Turning it into a null record lets callers tell "not
    // stored" from a query that failed.
    if (platform::Is(row.error(), sql::ErrNoRows)) return std::shared_ptr<Device>();
    return Fail(row.error());
  }
  initializeDevice(**row, jid);
  return *row;
}

Status Container::PutDevice(const platform::Context& ctx, Device& device) {
  const auto id = device.ID();
  if (!id) return Fail(ErrDeviceIDMustBeSet);
  // The insert sits in a lambda so that its early returns still reach the binding step below.
  Status st = [&]() -> Status {
    auto db = db_->Get();
    if (!db) return Fail(db.error());
    const JID lid = device.LID();
    const auto& pre = device.SignedPreKey;
    // Columns missing from the SET list keep their stored values on conflict: keys, registration
    // ID, account fields and UUID are fixed by the first insert. The LID is in the list, so saving
    // a record without one clears the stored LID.
    auto n = sql::Exec(
        ctx, **db,
        "INSERT INTO kolvanic_device (" + std::string(kDeviceColumns) +
            ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19) "
            "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
            "business_name=excluded.business_name, push_name=excluded.push_name, "
            "lid_migration_ts=excluded.lid_migration_ts, companion_meta_nonce=excluded.companion_meta_nonce",
        id->String(), lid.Value(), static_cast<int64_t>(device.RegistrationID),
        sql::Blob{device.NoiseKey ? device.NoiseKey->Priv : ""},
        sql::Blob{device.IdentityKey ? device.IdentityKey->Priv : ""},
        sql::Blob{pre ? pre->KeyPair.Priv : ""}, static_cast<int64_t>(pre ? pre->KeyID : 0),
        sql::Blob{pre && pre->Signature ? *pre->Signature : ""}, sql::Blob{device.AdvSecretKey()},
        sql::Bytes{AccountField(device, &OXAdv::ADVSignedDeviceIdentity::details)},
        sql::Bytes{AccountField(device, &OXAdv::ADVSignedDeviceIdentity::accountsignature)},
        sql::Bytes{AccountField(device, &OXAdv::ADVSignedDeviceIdentity::accountsignaturekey)},
        sql::Bytes{AccountField(device, &OXAdv::ADVSignedDeviceIdentity::devicesignature)}, device.Platform,
        device.BusinessName, device.PushName,
        IsZero(device.DuduvuziUUID) ? std::optional<std::string>() : UUIDText(device.DuduvuziUUID),
        device.LIDMigrationTimestamp, device.CompanionMetaNonce);
    if (!n) return Fail(n.error());
    return Ok();
  }();
  // Runs even when the insert failed, so the record gets its stores either way. One already bound
  // is skipped and keeps the stores it has.
  if (!device.Initialized()) initializeDevice(device, *id);
  return st;
}

Status Container::DeleteDevice(const platform::Context& ctx, Device& device) {
  const auto id = device.ID();
  if (!id) return Fail(ErrDeviceIDMustBeSet);
  auto db = db_->Get();
  if (!db) return Fail(db.error());
  // A JID with no row deletes nothing and still returns Ok; only a failed statement is an error.
  auto n = sql::Exec(ctx, **db, "DELETE FROM kolvanic_device WHERE jid=$1", id->String());
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace kolvanic::store::sqlstore
