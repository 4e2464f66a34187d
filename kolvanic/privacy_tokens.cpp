// Trusted-contact tokens: which stored token is still valid, when the own
// token is to be issued to a contact again, under which address a contact's
// token is kept, the record of when the own token was last issued, the
// daily pruning of expired tokens, and the query that issues a token.
#include "kolvanic/privacy_tokens.h"

#include "kolvanic/internals.h"

namespace kolvanic {

using binary::Node;
using types::JID;
using types::Time;

namespace {

// The cast drops the fraction, so a time 1700000000.9 s after the epoch gives 1700000000.
int64_t unixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
JID nonDevice(const JID& jid) { return jid.ToNonAD(); }

}  // namespace

const platform::Error ErrNoDeviceJID = platform::Error::Sentinel("the store doesn't contain a device JID");

bool internal::PrivacyTokens::ShouldSendInChatAction(const JID& jid) {
  return (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) && jid.User != "0" &&
         !jid.IsBot();
}

JID internal::PrivacyTokens::StorageLID(const platform::Context& ctx, const JID& jid) {
  JID plain = nonDevice(jid);
  // Only phone-number addresses are looked up; an address on another server, a LID included, is
  // returned with just its device part removed.
  if (plain.Server != types::DefaultUserServer || !device_) return plain;
  // A device without a LID store is treated like an unknown LID: the empty JID falls through to
  // the plain address.
  auto lid = device_->LIDs() ? device_->LIDs()->GetLIDForPN(ctx, plain) : platform::Result<JID>(JID{});
  if (!lid) {
    log_->Debugf("Failed to resolve LID for tctoken JID {}: {}", plain.String(), lid.error().Text());
    return plain;
  }
  if (!lid->IsEmpty()) return nonDevice(*lid);
  return plain;
}

// An empty optional is a success that means there is no usable token; failures are kept for a
// missing own JID and for a store that can't be read.
platform::Result<std::optional<std::string>> internal::PrivacyTokens::Ensure(const platform::Context& ctx,
                                                                             const JID& jid) {
  auto own = device_ ? device_->ID() : std::nullopt;
  // This check also covers a null device_, which the code below dereferences without testing
  // again.
  if (!own || own->Server.empty()) return platform::Fail(ErrNoDeviceJID);
  DeleteExpired();
  const JID storage = StorageLID(ctx, jid);
  auto tokens = device_->PrivacyTokens();
  if (!tokens) return std::optional<std::string>{};
  auto stored = tokens->GetPrivacyToken(ctx, storage);
  if (!stored) return platform::Fail(platform::Error::Wrap(stored.error(), "failed to get privacy token: %w"));
  if (!*stored) return std::optional<std::string>{};
  const auto& token = **stored;
  // Done before the validity check, so the book gets the stored sender time even when the token
  // itself is empty or expired.
  book_.ValidateAndSetSenderTS(storage, token.SenderTimestamp);
  // The pruning started above runs as a separate task and may not have removed an expired token
  // yet, so expiry is tested here too.
  if (!token.Token.empty() && !book_.IsExpired(token.Timestamp)) return std::optional<std::string>(token.Token);
  return std::optional<std::string>{};
}

void internal::PrivacyTokens::DeleteExpired() {
  // Tried, never waited for: the book counts a pruning as running until its task ends.
  if (!book_.BeginPrune()) return;
  auto tokens = device_ ? device_->PrivacyTokens() : nullptr;
  if (!tokens) {
    book_.EndPrune();
    return;
  }
  // Fixed before the task starts, so a delay in running it doesn't move the limit.
  const Time cutoff = book_.CutoffTimestamp();
  go_("privacy token pruning", [this, tokens, cutoff](const platform::Context& ctx) {
    auto removed = tokens->DeleteExpiredPrivacyTokens(ctx, cutoff);
    if (!removed) {
      log_->Warnf("Failed to remove expired tctokens from DB: {}", removed.error().Text());
    } else if (*removed > 0) {
      log_->Debugf("Removed {} expired tctokens from DB", *removed);
    }
    // Reached after a failed deletion as well, which is only logged.
    book_.EndPrune();
  });
}

void internal::PrivacyTokens::IssueAndSave(const JID& jid, Time ts) {
  // The address and the time are captured by value because the task can outlive the caller's
  // arguments.
  go_("privacy token issue", [this, jid = nonDevice(jid), ts](const platform::Context& ctx) {
    if (auto issued = Issue(ctx, jid, ts); !issued) {
      log_->Errorf("Failed to issue privacy token for {}: {}", jid.String(), issued.error().Text());
      return;
    }
    // Recorded only once the query has succeeded, so a failed issue leaves the book's time as it
    // was.
    book_.SetSenderTS(jid, ts);
    auto tokens = device_ ? device_->PrivacyTokens() : nullptr;
    if (!tokens) return;
    auto stored = tokens->GetPrivacyToken(ctx, jid);
    if (!stored) {
      log_->Errorf("Failed to load tctoken while persisting sender timestamp for {}: {}", jid.String(),
                   stored.error().Text());
      return;
    }
    // Without a stored token for the contact no record is created, and the time is kept in the
    // book alone.
    if (!*stored || (*stored)->Token.empty()) return;
    // The whole record is copied and written back, so the contact's token and its own timestamp
    // are kept and only the sender time changes.
    store::PrivacyToken updated = **stored;
    updated.SenderTimestamp = ts;
    if (auto st = tokens->PutPrivacyTokens(ctx, {updated}); !st) {
      log_->Errorf("Failed to persist privacy token sender timestamp for {}: {}", jid.String(), st.error().Text());
    }
  });
}

// Sends a "tokens" node with a single "token" child, its time in whole seconds as decimal text.
// The answer or the error goes back to the caller, and nothing is recorded here; IssueAndSave does
// that.
platform::Result<Node> internal::PrivacyTokens::Issue(const platform::Context& ctx, const JID& jid, Time ts) {
  Node token{"token",
             {{"jid", nonDevice(jid)}, {"t", std::to_string(unixSeconds(ts))}, {"type", std::string("trusted_contact")}},
             {}};
  IQRequest q;
  q.Namespace = "privacy";
  q.Type = "set";
  q.To = types::ServiceJID;
  q.Content = std::vector<Node>{Node{"tokens", {}, std::vector<Node>{token}}};
  return query_(ctx, std::move(q));
}

}  // namespace kolvanic
