// Per-device encryption of messages sent without a Zedadorad configuration:
// each device gets its padded plaintext (version 2) in a "to" node; a
// phone-number device whose LID is known is encrypted under the LID's
// session, moved there first, and still listed under its phone number.
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/internals.h"
#include "kolvanic/signal/store.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Result;
using types::JID;

// Turns one plaintext into encrypted nodes through three nested methods. ForDevices picks each
// device's encryption address, loads sessions into a cache, fetches key bundles where a session is
// lacking and loops; ForDeviceAndWrap and ForDevice build one device's nodes from the inside out.
// The bool starts as ForDevice's "pkmsg" test and is ORed over the devices. The loop works through
// the context that came with the cache, which is written back before the nodes are returned.
Result<std::pair<Node, bool>> internal::DeviceEncryption::ForDevice(const platform::Context& ctx,
                                                               const std::string& plaintext, const JID& device,
                                                               session_pre_key_bundle* bundle,
                                                               const binary::AttrMap& encAttrs,
                                                               const std::map<std::string, bool>* existingSessions) {
  auto encrypted = SignalEncrypt(ctx, device, bundle, padMessage(plaintext), existingSessions);
  if (!encrypted) {
    if (platform::Is(encrypted.error(), ErrNoSignalSession)) {
      return Fail(Error::Wrap(encrypted.error(), "%w with " + formatLiteral(device.SignalAddress().String())));
    }
    return Fail(encrypted.error());
  }
  binary::AttrMap attrs{{"v", std::string("2")}, {"type", std::string(encrypted->second ? "pkmsg" : "msg")}};
  // The caller's attributes go in last and can replace "v" and "type". The type is therefore read
  // back from the map below: a caller's "type" of "msg" leaves the flag false even for a pkmsg
  // ciphertext.
  for (const auto& [k, v] : encAttrs) attrs[k] = v;
  const auto* type = std::get_if<std::string>(&attrs["type"]);
  const bool includeIdentity = type && *type == "pkmsg" && !settings_().Zedadorad;
  return std::pair{Node{"enc", std::move(attrs), binary::Bytes{std::move(encrypted->first)}}, includeIdentity};
}

Result<std::pair<Node, bool>> internal::DeviceEncryption::ForDeviceAndWrap(
    const platform::Context& ctx, const std::string& plaintext, const JID& wireJID, const JID& encryptionJID,
    session_pre_key_bundle* bundle, const binary::AttrMap& encAttrs,
    const std::map<std::string, bool>* existingSessions) {
  auto enc = ForDevice(ctx, plaintext, encryptionJID, bundle, encAttrs, existingSessions);
  if (!enc) return Fail(enc.error());
  return std::pair{Node{"to", {{"jid", wireJID}}, std::vector<Node>{std::move(enc->first)}}, enc->second};
}

Result<std::pair<std::vector<Node>, bool>> internal::DeviceEncryption::ForDevices(
    const platform::Context& ctx, const std::vector<JID>& devices, const std::string& id,
    const std::string& plaintext, const std::string* deviceSentCopy, const binary::AttrMap& encAttrs) {
  const JID ownID = device_->ID().value_or(JID{});
  const JID ownLID = device_->LID();
  // Compares the whole address, so both loops leave out the sending device itself, while the
  // account's other devices stay in and are caught by the ownUser test below.
  const auto own = [&](const JID& d) { return d == ownID || d == ownLID; };

  std::vector<JID> pnDevices;
  for (const auto& d : devices) {
    if (d.Server == types::DefaultUserServer) pnDevices.push_back(d);
  }
  auto lids = device_->LIDs()->GetManyLIDsForPNs(ctx, pnDevices);
  if (!lids) return Fail(Error::Wrap(lids.error(), "failed to fetch LID mappings: %w"));

  std::map<JID, JID> encryptionJIDs;
  std::map<std::string, JID> addressDevices;  // address text of the encryption JID -> its device
  std::vector<std::string> addresses;
  for (const auto& d : devices) {
    if (own(d)) continue;
    JID encryptionJID = d;
    if (auto it = lids->find(d); it != lids->end() && !it->second.User.empty()) {
      // Must come before the prefetch, which looks under the LID's address: a session still stored
      // under the phone number would go unseen there and a new bundle would be requested.
      steps_.MigrateSessions(ctx, d, it->second);
      encryptionJID = it->second;
    }
    encryptionJIDs[d] = encryptionJID;
    const std::string address = encryptionJID.SignalAddress().String();
    addressDevices[address] = encryptionJID;
    addresses.push_back(address);
  }

  signal::Store store(device_);
  auto cached = store.WithCachedSessions(ctx, addresses);
  if (!cached) return Fail(cached.error());  // already "failed to prefetch sessions: ..."
  const auto& [found, cacheCtx] = *cached;

  // Addresses whose record could not be read count as without a session.
  std::vector<JID> withoutSession;
  for (const auto& [address, device] : addressDevices) {
    if (auto it = found.find(address); it == found.end() || !it->second) withoutSession.push_back(device);
  }
  std::optional<std::map<JID, signal::Ref<session_pre_key_bundle>>> bundles;
  // Skipped when no device lacks a session; bundles then stays unset and the loop passes null
  // bundles.
  if (!withoutSession.empty()) bundles = steps_.FetchPreKeys(cacheCtx, withoutSession);

  std::vector<Node> out;
  bool includeIdentity = false;
  for (const auto& d : devices) {
    if (own(d)) continue;
    const JID& encryptionJID = encryptionJIDs.at(d);
    session_pre_key_bundle* bundle = nullptr;
    if (bundles) {
      if (auto it = bundles->find(encryptionJID); it != bundles->end()) bundle = it->second.get();
    }
    const bool ownUser = d.User == ownID.User || d.User == ownLID.User;
    const std::string& text = ownUser && deviceSentCopy ? *deviceSentCopy : plaintext;
    auto to = ForDeviceAndWrap(cacheCtx, text, d, encryptionJID, bundle, encAttrs, &found);
    if (!to) {
      log_->Warnf("Failed to encrypt {} for {}: {}", id, d.String(), to.error().Text());
      // A failed device just loses its node and the loop goes on, unless the context is done: then
      // the error ends the whole call.
      if (ctx.Done()) return Fail(to.error());
      continue;
    }
    includeIdentity = includeIdentity || to->second;
    out.push_back(std::move(to->first));
  }
  // Encrypting advances the cached sessions. A failed save drops the nodes, so that no ciphertext
  // is handed out whose session state was not stored.
  if (auto st = store.PutCachedSessions(cacheCtx); !st) {
    return Fail(Error::Wrap(st.error(), "failed to save cached sessions: %w"));
  }
  return std::pair{std::move(out), includeIdentity};
}

}  // namespace kolvanic
