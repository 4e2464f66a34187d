// History sync: the task that takes the queued notifications of the account's
// own devices, downloads (or takes inline) each zlib-compressed blob, inflates
// it up to a fixed bound, parses it, delivers it as a HistorySync event and
// deletes the server's copy; and the steps that keep what a blob teaches the
// transport itself (NCT salt, LID pairs, push names, message secrets, privacy
// tokens, the LID migration time and the companion meta nonce).
#include <zlib.h>

#include "kolvanic/history_sync_receiver.h"

#include "kolvanic/internals.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxHistorySync/OXHistorySync.pb.h"
#include "platform/base/stack.h"
#include "platform/log/context_logger.h"

namespace kolvanic {

using types::JID;
namespace plog = platform::log;

// The sentinel sits at the bottom of the error chain: inflateHistorySync wraps it once with the
// limit and again with its own prefix, and parseHistorySyncBlob hands that error on unchanged.
// With a limit of 1000 the text reads "failed to decompress: history sync blob inflates past the
// limit of 1000 bytes".
const platform::Error ErrHistorySyncTooLarge =
    platform::Error::Sentinel("history sync blob inflates past the limit");

namespace {

// The notification as a download reads it.
class HistorySyncMedia : public DownloadableMessage, public MediaTypeable {
 public:
  // Keeps a reference, not a copy, so the notification must outlive this object. Download builds
  // it as a temporary that lasts just for the transfer call.
  explicit HistorySyncMedia(const OXE2E::HistorySyncNotification& n) : n_(n) {}
  std::string GetDirectPath() const override { return n_.directpath(); }
  std::string GetFileEncSHA256() const override { return n_.fileencsha256(); }
  std::string GetFileSHA256() const override { return n_.filesha256(); }
  std::string GetMediaKey() const override { return n_.mediakey(); }
  MediaType GetMediaType() const override { return std::string(MediaHistory); }

 private:
  const OXE2E::HistorySyncNotification& n_;
};

}  // namespace

// Inflates through a 64 KiB stack buffer and checks each piece against what is left of the limit
// before appending it, so the result never grows past `limit`; a blob of exactly `limit` bytes
// still passes. Once inflateInit has succeeded, every error return goes through `fail`, which
// releases zlib's state.
platform::Result<std::string> inflateHistorySync(std::string_view compressed, size_t limit) {
  if (compressed.size() < 2) return platform::Fail("failed to prepare to decompress: unexpected EOF");
  const auto cmf = static_cast<uint8_t>(compressed[0]), flg = static_cast<uint8_t>(compressed[1]);
  // Checks the two-byte zlib header by hand: method 8 (deflate), a window of at most 32 KiB, a
  // 16-bit value divisible by 31, and no preset dictionary. For example 0x78 0x9C passes: the low
  // nibble is 8, the high nibble is 7, 0x789C is 30876 = 31 * 996, and bit 0x20 of 0x9C is clear.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf << 8 | flg) % 31 != 0 || (flg & 0x20) != 0) {
    return platform::Fail("failed to prepare to decompress: zlib: invalid header");
  }
  // Zeroing matters: null allocator fields make zlib use its default ones, and avail_in of 0 makes
  // the first pass of the loop load input.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return platform::Fail("failed to prepare to decompress: zlib: out of memory");
  std::string out;
  const auto fail = [&](platform::Error err) {
    inflateEnd(&zs);
    return platform::Fail(platform::Error::Wrap(std::move(err), "failed to decompress: %w"));
  };
  size_t offset = 0;
  char buf[65536];
  for (;;) {
    // zlib counts input in 32-bit units: feed a large blob in slices.
    if (zs.avail_in == 0 && offset < compressed.size()) {
      // A slice is at most 1 GiB, which fits uInt. A blob of 2.5 GiB goes in as 1, 1 and 0.5 GiB,
      // each loaded once zlib has used up the one before.
      const size_t n = std::min<size_t>(compressed.size() - offset, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof(buf) - zs.avail_out;
    // Z_BUF_ERROR is let through because it only says that this call could make no progress; the
    // check at the end of the loop decides whether the input was cut short.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(platform::Error(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data")));
    }
    // Written as a subtraction because out.size() never exceeds limit here, so it can't wrap,
    // while a sum could for a huge limit. With a limit of 100000, a first full buffer of 65536
    // leaves 34464, and a second piece of 40000 fails before it is appended.
    if (got > limit - out.size()) {
      return fail(platform::Error::Wrap(ErrHistorySyncTooLarge, "%w of " + std::to_string(limit) + " bytes"));
    }
    out.append(buf, got);
    // Tested before the truncation check, since a complete stream may end on a pass that yields no
    // bytes and leaves no input. Bytes after the end of the stream are ignored.
    if (rc == Z_STREAM_END) break;
    // All three conditions are needed: zlib can still hold output after it has taken the last
    // input, so only a pass that also yields nothing proves the stream is truncated. Without this
    // exit such input would loop forever.
    if (got == 0 && zs.avail_in == 0 && offset >= compressed.size()) return fail(platform::Error("unexpected EOF"));
  }
  inflateEnd(&zs);
  return out;
}

platform::Result<std::shared_ptr<OXHistorySync::HistorySync>> parseHistorySyncBlob(std::string_view compressed,
                                                                                  size_t limit) {
  auto raw = inflateHistorySync(compressed, limit);
  if (!raw) return platform::Fail(raw.error());
  auto blob = std::make_shared<OXHistorySync::HistorySync>();
  if (!blob->ParseFromString(*raw)) return platform::Fail("failed to unmarshal: proto: cannot parse invalid wire-format data");
  return blob;
}

void internal::HistorySyncReceiver::Enqueue(const platform::Context& ctx, HistorySyncNotificationPtr notification,
                                            const std::string& messageID) {
  // The notification is moved into the queue, so the warning identifies it by messageID alone.
  if (auto st = notifications_.Push(ctx, std::move(notification)); !st) {
    log_->Warnf("Dropped history sync notification {}: {}", messageID, st.error().Text());
  }
  bool expected = false;
  // The push has to come before this exchange. If a loop is just ending and the flag is still set,
  // nothing is started here, and finishLoop finds the queued notification instead. Of several
  // concurrent callers only one turns the flag from false to true, so only that one starts a task.
  if (handlerStarted_.compare_exchange_strong(expected, true)) {
    steps_.Go("history sync notifications", [this] { loop(); });
  }
}

// Exceptions are caught here so that finishLoop runs however the loop ends; otherwise
// handlerStarted_ would stay set and no later Enqueue could start a loop. A notification whose
// handling threw has already left the queue and isn't tried again, but those behind it are picked
// up by the restart.
void internal::HistorySyncReceiver::loop() {
  const auto panicked = [this](const std::string& what) {
    log_->Errorf("History sync handler panicked: {}\n{}", what, platform::CurrentStack());
  };
  try {
    for (;;) {
      // Made anew on each pass, so the idle time counts from the end of the last handling and a
      // slow download doesn't use it up.
      auto idle = platform::WithTimeout(background_, HistorySyncIdleTimeout, settings_().Clock);
      auto notification = notifications_.Pop(idle);
      if (!notification) break;
      handle(*notification);
    }
  } catch (const std::exception& e) {
    panicked(e.what());
  } catch (...) {
    panicked("unknown exception");
  }
  finishLoop();
}

void internal::HistorySyncReceiver::handle(const HistorySyncNotificationPtr& ptr) {
  const platform::Context& ctx = background_;
  const OXE2E::HistorySyncNotification& notification = *ptr;
  // Passing false puts the storing on its own task, so event handlers may run before the blob's
  // salt, mappings or secrets are stored. A failed download returns before the deletion, which
  // leaves the server's copy in place.
  auto blob = Download(ctx, notification, false);
  if (!blob) {
    log_->Errorf("Failed to download history sync: {}", blob.error().Text());
    return;
  }
  // The event shares ownership of the blob with the storing task, and of the notification with
  // this call, so neither depends on the other finishing first.
  steps_.Dispatch(events::HistorySync{*blob, ptr});
  if (auto st = media_.DeleteMedia(ctx, std::string(MediaHistory), notification.directpath(), notification.enchandle(),
                                   notification.fileencsha256());
      !st) {
    log_->Warnf("Failed to delete history sync media from server: {}", st.error().Text());
  }
}

void internal::HistorySyncReceiver::finishLoop() {
  // The flag is cleared before the queue is looked at. In the opposite order, a notification
  // pushed between the two steps would see the flag still set, start no loop, and wait until
  // another one arrived.
  handlerStarted_.store(false);
  bool expected = false;
  // The exchange settles the race with an Enqueue that runs at the same moment: whichever sets the
  // flag starts the loop, and the other does nothing.
  if (notifications_.Size() > 0 && handlerStarted_.compare_exchange_strong(expected, true)) {
    log_->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    steps_.Go("history sync notifications", [this] { loop(); });
  }
}

platform::Result<std::shared_ptr<const OXHistorySync::HistorySync>> internal::HistorySyncReceiver::Download(
    const platform::Context& ctx, const OXE2E::HistorySyncNotification& notification, bool synchronousStorage) {
  // Declared outside the branch because `compressed` is only a view: it points into this string
  // after a download, or into the notification for an inline payload, and must stay valid until
  // parsing is done.
  std::string downloaded;
  std::string_view compressed;
  // Tests presence, not length: an inline payload that is present but empty is still used, and
  // then fails the header length check instead of causing a download.
  if (notification.has_initialhistbootstrapinlinepayload()) {
    compressed = notification.initialhistbootstrapinlinepayload();
  } else {
    auto got = media_.Download(ctx, HistorySyncMedia(notification));
    if (!got) return platform::Fail(platform::Error::Wrap(got.error(), "failed to download: %w"));
    downloaded = std::move(*got);
    compressed = downloaded;
  }
  auto parsed = parseHistorySyncBlob(compressed, settings_().MaxHistorySyncBytes);
  if (!parsed) return platform::Fail(parsed.error());
  // Made const because the caller and the storing task may read the same blob at once.
  std::shared_ptr<const OXHistorySync::HistorySync> blob = std::move(*parsed);
  log_->Debugf("Received history sync (type {}, chunk {}, progress {})",
              OXHistorySync::HistorySync_HistorySyncType_Name(blob->synctype()), blob->chunkorder(), blob->progress());
  if (synchronousStorage) {
    Store(ctx, *blob);
  } else {
    // The storing outlives the caller's context but keeps its logger.
    const auto logger = plog::LoggerFrom(ctx);
    platform::Context detached = logger ? plog::WithLogger(platform::Background(), *logger) : platform::Background();
    // The lambda owns its context and a share of the blob, so both survive the return of this
    // method; `this` is a plain pointer, so the receiver must outlive the task.
    steps_.Go("history sync storage", [this, detached = std::move(detached), blob] { Store(detached, *blob); });
  }
  return blob;
}

// The steps are independent, and a failure in one doesn't stop the next. The LID pairs go first
// because storeMessageSecrets looks up LIDs for phone number chats and can then find the pairs
// that came in the same blob.
void internal::HistorySyncReceiver::Store(const platform::Context& ctx, const OXHistorySync::HistorySync& blob) {
  if (auto st = storeNCTSalt(ctx, device_.get(), *log_, blob.nctsalt()); !st) {
    log_->Warnf("Failed to store NCT salt from history sync: {}", st.error().Text());
  }
  if (blob.phonenumbertolidmappings_size() > 0) storePNLIDMappings(ctx, blob.phonenumbertolidmappings());
  if (blob.synctype() == OXHistorySync::HistorySync::PUSH_NAME) {
    storePushNames(ctx, blob.pushnames());
  } else if (blob.conversations_size() > 0) {
    storeMessageSecrets(ctx, blob.conversations());
  }
  if (blob.has_globalsettings()) storeGlobalSettings(ctx, blob.globalsettings());
  if (blob.has_companionmetanonce()) storeCompanionMetaNonce(ctx, blob.companionmetanonce());
}

// Collects secrets and tokens over all conversations, then writes each kind in one batch, so a
// failure of one batch doesn't affect the other. Nothing is stored while the account's own JID is
// unknown, since it is the sender of the messages marked as from me.
void internal::HistorySyncReceiver::storeMessageSecrets(
    const platform::Context& ctx, const google::protobuf::RepeatedPtrField<OXHistorySync::Conversation>& conversations) {
  const std::optional<JID> own = device_ ? device_->ID() : std::nullopt;
  if (!own || own->Server.empty()) return;
  auto lids = device_->LIDs();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  // Turns unparsable text into an empty JID; the code below tests for an empty Server to skip such
  // entries.
  const auto parsed = [](const std::string& text) {
    auto jid = types::ParseJID(text);
    return jid ? *jid : JID{};
  };
  for (const auto& conv : conversations) {
    const JID chat = parsed(conv.id());
    if (chat.Server.empty()) continue;
    const bool oneToOne = chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer;
    // Tokens are filed under the chat's LID where one is known. A phone number chat keeps its own
    // JID when the LID store is absent, the lookup fails or it finds nothing. Other chats, such as
    // groups, get no holder and so no token.
    std::optional<JID> holder;
    if (chat.Server == types::HiddenUserServer) {
      holder = chat;
    } else if (chat.Server == types::DefaultUserServer) {
      holder = chat;
      auto lid = lids ? lids->GetLIDForPN(ctx, chat) : platform::Result<JID>(JID{});
      if (lid && !lid->IsEmpty()) holder = *lid;
    }
    if (holder && conv.has_tctoken()) {
      tokens.push_back({*holder, conv.tctoken(), types::Time(std::chrono::seconds(conv.tctokentimestamp())),
                        types::Time(std::chrono::seconds(conv.tctokensendertimestamp()))});
    }
    for (const auto& item : conv.messages()) {
      const auto& msg = item.message();
      if (!msg.has_messagesecret()) continue;
      JID sender;
      // The order of the cases matters. A message from me has the own JID as sender even in a
      // one-to-one chat; otherwise the other side of that chat is the sender. Elsewhere the
      // participant in the key wins over the one on the message, and with neither the sender stays
      // empty and the message is skipped.
      if (msg.key().fromme()) {
        sender = *own;
      } else if (oneToOne) {
        sender = chat;
      } else if (!msg.key().participant().empty()) {
        sender = parsed(msg.key().participant());
      } else if (!msg.participant().empty()) {
        sender = parsed(msg.participant());
      }
      if (sender.Server.empty() || msg.key().id().empty()) continue;
      secrets.push_back({chat, sender, msg.key().id(), msg.messagesecret()});
    }
  }
  if (!secrets.empty()) {
    log_->Debugf("Storing {} message secret keys in history sync", secrets.size());
    auto store = device_->MsgSecrets();
    // An absent store becomes a failed status, so it is logged the same way as a failed write.
    auto st = store ? store->PutMessageSecrets(ctx, secrets) : platform::Status(platform::Fail("no message secret store"));
    if (!st) {
      log_->Errorf("Failed to store message secret keys in history sync: {}", st.error().Text());
    } else {
      log_->Infof("Stored {} message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty()) {
    log_->Debugf("Storing {} privacy tokens in history sync", tokens.size());
    auto store = device_->PrivacyTokens();
    auto st = store ? store->PutPrivacyTokens(ctx, tokens) : platform::Status(platform::Fail("no privacy token store"));
    if (!st) {
      log_->Errorf("Failed to store privacy tokens in history sync: {}", st.error().Text());
    } else {
      log_->Infof("Stored {} privacy tokens from history sync", tokens.size());
    }
  }
}

// A pair with an unparsable side is logged and left out, and the remaining pairs are still stored
// in one call.
void internal::HistorySyncReceiver::storePNLIDMappings(
    const platform::Context& ctx,
    const google::protobuf::RepeatedPtrField<OXHistorySync::PhoneNumberToLIDMapping>& mappings) {
  auto log = ContextLog(ctx);
  std::vector<store::LIDMapping> pairs;
  for (const auto& m : mappings) {
    auto pn = types::ParseJID(m.pnjid());
    if (!pn) {
      log.Error("Failed to parse phone number from history sync",
                {plog::Str("pn_jid", m.pnjid()), plog::Str("lid_jid", m.lidjid()), plog::Err(pn.error())});
      continue;
    }
    // Legacy phone number JIDs are moved to the default user server, the form in which
    // storeMessageSecrets looks up a chat's LID.
    if (pn->Server == types::LegacyUserServer) pn->Server = std::string(types::DefaultUserServer);
    auto lid = types::ParseJID(m.lidjid());
    if (!lid) {
      log.Error("Failed to parse LID from history sync",
                {plog::Str("pn_jid", m.pnjid()), plog::Str("lid_jid", m.lidjid()), plog::Err(lid.error())});
      continue;
    }
    pairs.push_back({*lid, *pn});
  }
  const auto count = plog::Int("pair_count", static_cast<int64_t>(pairs.size()));
  auto lids = device_ ? device_->LIDs() : nullptr;
  auto st = lids ? lids->PutManyLIDMappings(ctx, pairs) : platform::Status(platform::Fail("no LID store"));
  if (!st) {
    log.Error("Failed to store phone number to LID mappings from history sync", {count, plog::Err(st.error())});
  } else {
    log.Debug("Stored PN-LID mappings from history sync", {count});
  }
}

void internal::HistorySyncReceiver::storeGlobalSettings(const platform::Context& ctx,
                                                        const OXHistorySync::GlobalSettings& settings) {
  if (!device_) return;
  std::lock_guard lock(deviceRecordMu_);
  // The migration time is set once: with 0 in the record a blob's 1700000000 is taken, and a later
  // blob with 1800000000 changes nothing. Zero and negative values are ignored. The test is made
  // under the lock, so two storing tasks can't both find the field unset.
  if (device_->LIDMigrationTimestamp != 0 || settings.chatdblidmigrationtimestamp() <= 0) return;
  device_->LIDMigrationTimestamp = settings.chatdblidmigrationtimestamp();
  const auto field = plog::Int("lid_migration_timestamp", device_->LIDMigrationTimestamp);
  auto log = ContextLog(ctx);
  if (auto st = device_->Save(ctx); !st) {
    log.Error("Failed to save chat DB LID migration timestamp", {field, plog::Err(st.error())});
  } else {
    log.Debug("Saved chat DB LID migration timestamp", {field});
  }
}

void internal::HistorySyncReceiver::storeCompanionMetaNonce(const platform::Context& ctx, const std::string& nonce) {
  if (!device_) return;
  std::lock_guard lock(deviceRecordMu_);
  // Unlike the migration time, a different nonce replaces the stored one. An empty or unchanged
  // nonce returns early and saves a write of the record.
  if (nonce.empty() || nonce == device_->CompanionMetaNonce) return;
  device_->CompanionMetaNonce = nonce;
  auto log = ContextLog(ctx);
  if (auto st = device_->Save(ctx); !st) {
    log.Error("Failed to save companion meta nonce", {plog::Err(st.error())});
  } else {
    log.Debug("Saved companion meta nonce", {});
  }
}

// Returns a copy taken under the lock, or an empty string without a device. The mutex isn't
// recursive, so a thread that holds the lock from LockDeviceRecord must not call this.
std::string internal::HistorySyncReceiver::CompanionMetaNonce() {
  if (!device_) return {};
  std::lock_guard lock(deviceRecordMu_);
  return device_->CompanionMetaNonce;
}

// Names are stored one by one, so a bad ID or a failed write costs only that entry. Without a
// contact store the whole step is skipped silently.
void internal::HistorySyncReceiver::storePushNames(
    const platform::Context& ctx, const google::protobuf::RepeatedPtrField<OXHistorySync::Pushname>& names) {
  auto contacts = device_ ? device_->Contacts() : nullptr;
  if (!contacts) return;
  log_->Infof("Updating contact store with {} push names from history sync", names.size());
  for (const auto& entry : names) {
    if (entry.pushname() == "-") continue;
    auto user = types::ParseJID(entry.id());
    if (!user) {
      log_->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.id(), user.error().Text());
      continue;
    }
    auto changed = contacts->PutPushName(ctx, *user, entry.pushname());
    if (!changed) {
      log_->Warnf("Failed to store push name of {} from history sync: {}", user->String(), changed.error().Text());
    } else if (changed->first) {
      // Logged only when the store reports a change, so a repeated sync of the same names stays
      // quiet.
      log_->Debugf("Got push name {} for {} in history sync", entry.pushname(), user->String());
    }
  }
}

}  // namespace kolvanic
