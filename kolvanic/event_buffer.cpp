/*
 * Decrypts each ciphertext at most once while the event buffer is on, by storing the plaintext
 * under a hash until its handling is done. BufferedDecrypt looks the hash up first: a stored
 * plaintext is returned again, a row without one means the event was already processed, and no row
 * leads to a decryption saved in the same transaction. ClearDecryptedEventPlaintext is the second
 * half, called with the hashes that BufferedDecrypt returned. It also starts the background
 * pruning of old rows, limited by an atomic time mark.
 */
#include <fmt/format.h>

#include <ctime>

#include "kolvanic/decryptor.h"
#include "kolvanic/internals.h"
#include "kolvanic/signal/store.h"
#include "platform/crypto/crypto.h"
#include "platform/log/context_logger.h"

namespace kolvanic {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace plog = platform::log;

// A context without a logger gives a default-constructed one, so callers can log without a check.
plog::Logger ContextLog(const platform::Context& ctx) {
  auto log = plog::LoggerFrom(ctx);
  return log ? *log : plog::Logger();
}

namespace {

std::string HashHex(const CiphertextHash& hash) { return fmt::format("{:02x}", fmt::join(hash, "")); }

// "2006-01-02 15:04:05.000 +0000 UTC".
std::string InsertionTimeText(types::Time t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, which keeps the millisecond part between 0 and 999. For
  // -1 ms, (-1 - 999) / 1000 is -1 second, and -1 - (-1000) leaves 999; plain division would give
  // second 0 and -1 ms.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms - int64_t(secs) * 1000);
}

// SHA-256 of the ciphertext, each extra part after a zero byte, and two closing zero bytes.
CiphertextHash HashCiphertext(std::string_view ciphertext, std::initializer_list<std::string_view> parts) {
  // The parts let equal ciphertexts have separate entries, for instance when they come from
  // different senders. Changing this layout changes the hashes, so rows already stored would no
  // longer be found.
  std::string input(ciphertext);
  for (auto part : parts) {
    input.push_back('\0');
    input.append(part);
  }
  input.append(2, '\0');
  const std::string digest = platform::crypto::Sha256(input);
  CiphertextHash hash{};
  std::copy_n(digest.begin(), hash.size(), hash.begin());
  return hash;
}

std::string_view View(const CiphertextHash& hash) { return {reinterpret_cast<const char*>(hash.data()), hash.size()}; }

}  // namespace

BufferedDecryption internal::Decryptor::BufferedDecrypt(const platform::Context& ctx, std::string_view ciphertext,
                                                        types::Time serverTimestamp, const DecryptFunc& decrypt,
                                                        std::initializer_list<std::string_view> extraHashParts,
                                                        bool* identityChanged) {
  // Unbuffered too, a decryption's changes to the key store are kept together or not at all.
  if (!settings_().EnableDecryptedEventBuffer) {
    // The zero hash tells that no buffer row belongs to this result.
    return {signal::InKeyStore<std::string>(*device_, ctx, decrypt), CiphertextHash{}};
  }
  const CiphertextHash hash = HashCiphertext(ciphertext, extraHashParts);
  const auto log = ContextLog(ctx);
  auto buffer = device_->EventBuffer();
  auto found = buffer->GetBufferedEvent(ctx, View(hash));
  // A failed lookup ends here without decrypting, because it leaves open whether this ciphertext
  // was handled before.
  if (!found) return {Fail(Error::Wrap(found.error(), "failed to get buffered event: %w")), hash};
  if (*found) {
    const auto& event = **found;
    const std::string inserted = InsertionTimeText(event.InsertTime);
    if (event.Plaintext) {
      log.Debug("Returning previously decrypted plaintext",
                {plog::Str("ciphertext_hash", HashHex(hash)), plog::Str("insertion_time", inserted)});
      // A copy whose first handling failed still shows the identity change it carried.
      if (identityChanged) *identityChanged = event.IdentityChanged;
      return {*event.Plaintext, hash};
    }
    log.Debug("Returning event already processed error",
              {plog::Str("ciphertext_hash", HashHex(hash)), plog::Str("insertion_time", inserted)});
    // The sentinel stays the cause, so callers can test for it with platform::Is while the text
    // gains the insertion time.
    return {Fail(Error::Wrap(store::ErrEventAlreadyProcessed, "%w at " + inserted)), hash};
  }
  // Lives outside the transaction so that the result can be returned after it has ended; on
  // failure it is dropped and only the error goes back.
  std::string plaintext;
  auto st = buffer->DoDecryptionTxn(ctx, [&](const platform::Context& tx) -> Status {
    auto decrypted = decrypt(tx);
    if (!decrypted) return Fail(decrypted.error());
    plaintext = std::move(*decrypted);
    // Runs after `decrypt`, which may set *identityChanged, so the flag saved is the one this
    // decryption produced. A null pointer is saved as false. If saving fails, the error makes the
    // transaction fail, and the key changes made by the decryption are not kept without their
    // plaintext.
    if (auto saved =
            buffer->PutBufferedEvent(tx, View(hash), plaintext, serverTimestamp, identityChanged && *identityChanged);
        !saved) {
      return Fail(Error::Wrap(saved.error(), "failed to save decrypted event to buffer: %w"));
    }
    return platform::Ok();
  });
  if (!st) return {Fail(st.error()), hash};
  log.Debug("Successfully decrypted and saved event", {plog::Str("ciphertext_hash", HashHex(hash))});
  return {std::move(plaintext), hash};
}

void internal::Decryptor::ClearDecryptedEventPlaintext(const platform::Context& ctx,
                                                       const std::vector<CiphertextHash>& hashes,
                                                       const std::string& messageIDs) {
  const auto log = ContextLog(ctx);
  auto buffer = device_->EventBuffer();
  // A batch's plaintexts go in one key-store transaction.
  auto st = buffer->DoDecryptionTxn(ctx, [&](const platform::Context& tx) -> Status {
    for (const auto& hash : hashes) {
      // The first failure ends the loop and fails the whole batch.
      if (auto cleared = buffer->ClearBufferedEventPlaintext(tx, View(hash)); !cleared) return cleared;
    }
    return platform::Ok();
  });
  std::string hex;
  for (const auto& hash : hashes) hex += (hex.empty() ? "" : ",") + HashHex(hash);
  // A failure is only logged: the caller learns nothing of it, and the pruning check below still
  // runs.
  if (!st) {
    log.Error("Failed to clear buffered event plaintext",
              {plog::Err(st.error()), plog::Str("ciphertext_hash", hex), plog::Str("message_id", messageIDs)});
  } else {
    log.Debug("Deleted event plaintext from buffer",
              {plog::Str("ciphertext_hash", hex), plog::Str("message_id", messageIDs)});
  }
  const auto now = settings_().Clock->Now();
  auto last = lastDecryptedBufferClear_.load();
  // An interval that has just been reached is not enough, it must be exceeded. The cancellation
  // test comes before the mark is moved, so a cancelled handler does not use up the turn of a
  // later one.
  if (now - last <= DecryptedBufferClearInterval || ctx.Done()) return;
  // Only the caller that moves the mark starts a pruning.
  if (!lastDecryptedBufferClear_.compare_exchange_strong(last, now)) return;
  // The pruning outlives the handler: it keeps the handler's logger but not its cancellation.
  steps_.Go("delete old buffered hashes", [buffer, pruneCtx = plog::WithLogger(platform::Background(), log)] {
    if (auto st = buffer->DeleteOldBufferedHashes(pruneCtx); !st) {
      ContextLog(pruneCtx).Error("Failed to delete old buffered hashes", {plog::Err(st.error())});
    }
  });
}

}  // namespace kolvanic
