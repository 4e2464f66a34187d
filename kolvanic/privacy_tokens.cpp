// Trusted-contact tokens: which stored token is still valid, when the own
// token is to be issued to a contact again, under which address a contact's
// token is kept, the record of when the own token was last issued, the
// daily pruning of expired tokens, and the query that issues a token.
#include "kolvanic/client.h"
#include "kolvanic/internals.h"

namespace kolvanic {

using binary::Node;
using types::JID;
using types::Time;

namespace {

constexpr int64_t kBucketSeconds = 7 * 24 * 60 * 60;
constexpr int64_t kValidBuckets = 3;
constexpr auto kPruneInterval = std::chrono::hours(24);
constexpr auto kSenderTSSweepInterval = std::chrono::seconds(kBucketSeconds);

int64_t unixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
int64_t bucketOf(Time t) {
  const int64_t s = unixSeconds(t);
  return s >= 0 ? s / kBucketSeconds : (s - kBucketSeconds + 1) / kBucketSeconds;
}
JID nonDevice(const JID& jid) { return jid.ToNonAD(); }

}  // namespace

const platform::Error ErrNoDeviceJID = platform::Error::Sentinel("the store doesn't contain a device JID");

Time Client::tcTokenNow() const { return clock()->Now(); }

Time Client::currentTCTokenCutoffTimestamp() const {
  const int64_t start = (bucketOf(tcTokenNow()) - kValidBuckets) * kBucketSeconds;
  return Time(std::chrono::seconds(start));
}

bool Client::isTCTokenExpired(Time ts) const {
  return ts == Time{} || ts < currentTCTokenCutoffTimestamp();
}

bool Client::shouldSendNewTCToken(Time senderTS) const {
  return senderTS == Time{} || bucketOf(senderTS) < bucketOf(tcTokenNow());
}

bool Client::shouldSendTCTokenInChatAction(const JID& jid) {
  return (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) && jid.User != "0" &&
         !jid.IsBot();
}

JID Client::resolveTCTokenStorageLID(const platform::Context& ctx, const JID& jid) {
  JID plain = nonDevice(jid);
  if (plain.Server != types::DefaultUserServer || !Store) return plain;
  auto lid = Store->LIDs() ? Store->LIDs()->GetLIDForPN(ctx, plain) : platform::Result<JID>(JID{});
  if (!lid) {
    Log->Debugf("Failed to resolve LID for tctoken JID {}: {}", plain.String(), lid.error().Text());
    return plain;
  }
  if (!lid->IsEmpty()) return nonDevice(*lid);
  return plain;
}

Time Client::getTCTokenSenderTS(const JID& jid) {
  std::lock_guard lock(tcTokenSenderTSLock_);
  auto it = tcTokenSenderTS_.find(nonDevice(jid));
  return it == tcTokenSenderTS_.end() ? Time{} : it->second;
}

bool Client::validateAndSetTCTokenSenderTS(const JID& jid, Time ts) {
  std::lock_guard lock(tcTokenSenderTSLock_);
  const JID key = nonDevice(jid);
  if (tcTokenSenderTS_.contains(key)) return true;
  if (ts == Time{} || ts < currentTCTokenCutoffTimestamp()) return false;
  tcTokenSenderTS_[key] = ts;
  unlockedCleanupTCTokenSenderTSMap();
  return true;
}

void Client::setTCTokenSenderTS(const JID& jid, Time ts) {
  std::lock_guard lock(tcTokenSenderTSLock_);
  tcTokenSenderTS_[nonDevice(jid)] = ts;
  unlockedCleanupTCTokenSenderTSMap();
}

void Client::unlockedCleanupTCTokenSenderTSMap() {
  const Time now = tcTokenNow();
  if (lastTCTokenSenderTSCleanup_ != Time{} && now - lastTCTokenSenderTSCleanup_ < kSenderTSSweepInterval) return;
  lastTCTokenSenderTSCleanup_ = now;
  const Time cutoff = currentTCTokenCutoffTimestamp();
  std::erase_if(tcTokenSenderTS_, [&](const auto& entry) { return entry.second < cutoff; });
}

platform::Result<std::optional<std::string>> Client::ensureTCToken(const platform::Context& ctx, const JID& jid) {
  auto own = Store ? Store->ID() : std::nullopt;
  if (!own || own->Server.empty()) return platform::Fail(ErrNoDeviceJID);
  deleteExpiredPrivacyTokens();
  const JID storage = resolveTCTokenStorageLID(ctx, jid);
  auto tokens = Store->PrivacyTokens();
  if (!tokens) return std::optional<std::string>{};
  auto stored = tokens->GetPrivacyToken(ctx, storage);
  if (!stored) return platform::Fail(platform::Error::Wrap(stored.error(), "failed to get privacy token: %w"));
  if (!*stored) return std::optional<std::string>{};
  const auto& token = **stored;
  validateAndSetTCTokenSenderTS(storage, token.SenderTimestamp);
  if (!token.Token.empty() && !isTCTokenExpired(token.Timestamp)) return std::optional<std::string>(token.Token);
  return std::optional<std::string>{};
}

void Client::deleteExpiredPrivacyTokens() {
  // Tried, never waited for: the flag stays set until the pruning task ends.
  bool expected = false;
  if (!tcTokenDBPruning_.compare_exchange_strong(expected, true)) return;
  const Time now = tcTokenNow();
  {
    std::lock_guard lock(tcTokenSenderTSLock_);
    if (lastTCTokenDBPrune_ != Time{} && now - lastTCTokenDBPrune_ < kPruneInterval) {
      tcTokenDBPruning_ = false;
      return;
    }
    lastTCTokenDBPrune_ = now;
  }
  auto tokens = Store ? Store->PrivacyTokens() : nullptr;
  if (!tokens) {
    tcTokenDBPruning_ = false;
    return;
  }
  const Time cutoff = currentTCTokenCutoffTimestamp();
  go("privacy token pruning", [this, tokens, cutoff] {
    auto removed = tokens->DeleteExpiredPrivacyTokens(BackgroundEventCtx, cutoff);
    if (!removed) {
      Log->Warnf("Failed to remove expired tctokens from DB: {}", removed.error().Text());
    } else if (*removed > 0) {
      Log->Debugf("Removed {} expired tctokens from DB", *removed);
    }
    tcTokenDBPruning_ = false;
  });
}

void Client::issuePrivacyTokenAndSave(const JID& jid, Time ts) {
  go("privacy token issue", [this, jid = nonDevice(jid), ts] {
    const platform::Context& ctx = BackgroundEventCtx;
    if (auto issued = issuePrivacyToken(ctx, jid, ts); !issued) {
      Log->Errorf("Failed to issue privacy token for {}: {}", jid.String(), issued.error().Text());
      return;
    }
    setTCTokenSenderTS(jid, ts);
    auto tokens = Store ? Store->PrivacyTokens() : nullptr;
    if (!tokens) return;
    auto stored = tokens->GetPrivacyToken(ctx, jid);
    if (!stored) {
      Log->Errorf("Failed to load tctoken while persisting sender timestamp for {}: {}", jid.String(),
                  stored.error().Text());
      return;
    }
    if (!*stored || (*stored)->Token.empty()) return;
    store::PrivacyToken updated = **stored;
    updated.SenderTimestamp = ts;
    if (auto st = tokens->PutPrivacyTokens(ctx, {updated}); !st) {
      Log->Errorf("Failed to persist privacy token sender timestamp for {}: {}", jid.String(), st.error().Text());
    }
  });
}

platform::Result<Node> Client::issuePrivacyToken(const platform::Context& ctx, const JID& jid, Time ts) {
  Node token{"token",
             {{"jid", nonDevice(jid)}, {"t", std::to_string(unixSeconds(ts))}, {"type", std::string("trusted_contact")}},
             {}};
  IQRequest q;
  q.Namespace = "privacy";
  q.Type = "set";
  q.To = types::ServiceJID;
  q.Content = std::vector<Node>{Node{"tokens", {}, std::vector<Node>{token}}};
  return sendIQ(ctx, std::move(q));
}

}  // namespace kolvanic
