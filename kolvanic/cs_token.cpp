// The cstoken: a 32-byte HMAC of a contact's LID under the NCT salt that
// app-state and history-sync data bring, and the keeping of that salt.
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/internals.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

using types::JID;

// Both kinds of token share one rule, so a change to the tctoken rule moves this one too.
bool internal::ClientImpl::shouldSendCsToken(const JID& jid) { return shouldSendTCTokenInChatAction(jid); }

// Every failure ends in nullopt, never in an error, so a caller can go on without the token; store
// failures leave a debug line.
std::optional<std::string> internal::ClientImpl::generateCsToken(const platform::Context& ctx, const JID& jid) {
  if (!shouldSendCsToken(jid) || !Store) return std::nullopt;
  auto salts = Store->NCTSalt();
  if (!salts) return std::nullopt;
  auto salt = salts->GetNCTSalt(ctx);
  if (!salt) {
    Log->Debugf("Failed to load NCT salt for cstoken: {}", salt.error().Text());
    return std::nullopt;
  }
  // The result holds an optional: the check above catches a failed load, this one a salt that is
  // absent or empty.
  if (!*salt || (*salt)->empty()) return std::nullopt;
  JID lid;
  if (jid.Server == types::HiddenUserServer) {
    lid = jid;
  } else if (jid.Server == types::DefaultUserServer) {
    const JID pn = jid.ToNonAD();
    auto lids = Store->LIDs();
    if (!lids) return std::nullopt;
    auto found = lids->GetLIDForPN(ctx, pn);
    if (!found) {
      Log->Debugf("Failed to resolve LID for cstoken JID {}: {}", pn.String(), found.error().Text());
      return std::nullopt;
    }
    if (found->IsEmpty()) return std::nullopt;
    lid = *found;
  } else {
    return std::nullopt;
  }
  // Checks the mapping's answer too, since the HMAC text must name a LID.
  if (lid.Server != types::HiddenUserServer) return std::nullopt;
  // Only user and server are hashed, so all devices of one contact get the same token.
  return platform::crypto::HmacSha256(**salt, lid.User + "@" + lid.Server);
}

// An empty salt is a successful no-op that keeps the stored one; removal goes through
// clearNCTSalt.
platform::Status storeNCTSalt(const platform::Context& ctx, store::Device* device, const util::log::Logger& log,
                              std::string_view salt) {
  if (salt.empty()) return platform::Ok();
  auto salts = device ? device->NCTSalt() : nullptr;
  if (!salts) return platform::Fail("no NCT salt store");
  if (auto st = salts->PutNCTSalt(ctx, salt); !st) return st;
  log.Debugf("Stored new NCT salt");
  return platform::Ok();
}

platform::Status clearNCTSalt(const platform::Context& ctx, store::Device* device, const util::log::Logger& log) {
  log.Debugf("Clearing NCT salt");
  auto salts = device ? device->NCTSalt() : nullptr;
  if (!salts) return platform::Fail("no NCT salt store");
  return salts->DeleteNCTSalt(ctx);
}

}  // namespace kolvanic
