// Trusted-contact tokens: which stored token is still valid, when the own
// token is to be issued to a contact again, under which address a contact's
// token is kept, the record of when the own token was last issued, the
// daily pruning of expired tokens, and the query that issues a token.
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/internals.h"

namespace kolvanic {

using binary::Node;
using types::JID;
using types::Time;

namespace {

int64_t unixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
JID nonDevice(const JID& jid) { return jid.ToNonAD(); }

}  // namespace

const platform::Error ErrNoDeviceJID = platform::Error::Sentinel("the store doesn't contain a device JID");

Time internal::ClientImpl::currentTCTokenCutoffTimestamp() const { return tokenBook_.CutoffTimestamp(); }

bool internal::ClientImpl::isTCTokenExpired(Time ts) const { return tokenBook_.IsExpired(ts); }

bool internal::ClientImpl::shouldSendNewTCToken(Time senderTS) const { return tokenBook_.ShouldSendNew(senderTS); }

bool internal::ClientImpl::shouldSendTCTokenInChatAction(const JID& jid) {
  return (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) && jid.User != "0" &&
         !jid.IsBot();
}

JID internal::ClientImpl::resolveTCTokenStorageLID(const platform::Context& ctx, const JID& jid) {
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

Time internal::ClientImpl::getTCTokenSenderTS(const JID& jid) { return tokenBook_.SenderTS(jid); }

bool internal::ClientImpl::validateAndSetTCTokenSenderTS(const JID& jid, Time ts) { return tokenBook_.ValidateAndSetSenderTS(jid, ts); }

void internal::ClientImpl::setTCTokenSenderTS(const JID& jid, Time ts) { tokenBook_.SetSenderTS(jid, ts); }

platform::Result<std::optional<std::string>> internal::ClientImpl::ensureTCToken(const platform::Context& ctx, const JID& jid) {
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

void internal::ClientImpl::deleteExpiredPrivacyTokens() {
  // Tried, never waited for: the book counts a pruning as running until its task ends.
  if (!tokenBook_.BeginPrune()) return;
  auto tokens = Store ? Store->PrivacyTokens() : nullptr;
  if (!tokens) {
    tokenBook_.EndPrune();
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
    tokenBook_.EndPrune();
  });
}

void internal::ClientImpl::issuePrivacyTokenAndSave(const JID& jid, Time ts) {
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

platform::Result<Node> internal::ClientImpl::issuePrivacyToken(const platform::Context& ctx, const JID& jid, Time ts) {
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
