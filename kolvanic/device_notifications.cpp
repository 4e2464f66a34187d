// Notifications about keys and devices: the server's pre-key count, a
// contact's identity change, and changes of cached device lists (a user's,
// patched or replaced, and the account's own).
#include <algorithm>

#include "kolvanic/device_directory.h"
#include "kolvanic/internal/client_impl.h"

namespace kolvanic {

using binary::Node;
using types::JID;

// Handles two kinds of notification, told apart by the sender. One from the service itself carries
// the number of pre-keys left and may start an upload. One from another address counts only with
// an "identity" child: that contact's identities and sessions are deleted, the privacy token is
// issued again if one was recorded, and the event goes out last, after the deletions have been
// tried.
void internal::ClientImpl::handleEncryptNotification(const platform::Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  if (from == types::ServiceJID) {
    const Node count = node.GetChildByTag("count");
    auto cag = count.AttrGetter();
    const int64_t left = cag.Int("value");
    // A count that cannot be read must not pass for a low one, so nothing is uploaded then.
    if (!cag.OK()) {
      Log->Warnf("Didn't get number of OTKs left in encryption notification {}", node.String());
      return;
    }
    Log->Infof("Got prekey count from server: {}", node.String());
    // Strictly below the minimum: a count equal to `preKeyMinimum` starts no upload.
    if (left < signal::preKeyMinimum) preKeys().uploadPreKeys(ctx, false);
    return;
  }
  if (!node.GetOptionalChildByTag("identity").second) {
    Log->Debugf("Got unknown encryption notification from server: {}", node.String());
    return;
  }
  Log->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number", from.String(),
              node.String());
  // Deletes by user, not by device, so the device number in `from` plays no part. A failed
  // deletion is only logged, and the sessions, the token and the event still get their turn.
  if (auto st = Store->Identities()->DeleteAllIdentities(ctx, from.User); !st) {
    Log->Warnf("Failed to delete all identities of {} from store after identity change: {}", from.String(),
               st.error().Text());
  }
  if (auto st = Store->Sessions()->DeleteAllSessions(ctx, from.User); !st) {
    Log->Warnf("Failed to delete all sessions of {} from store after identity change: {}", from.String(),
               st.error().Text());
  }
  const types::Time ts = ag.UnixTime("t");
  const JID lid = resolveTCTokenStorageLID(ctx, from);
  // Stays zero when there is no token store, the load fails or no token is stored. The check below
  // runs with that zero value instead of being skipped.
  types::Time senderTS{};
  if (auto tokens = Store->PrivacyTokens()) {
    auto stored = tokens->GetPrivacyToken(ctx, lid);
    if (!stored) {
      Log->Debugf("Failed to load tctoken for identity change re-issue {}: {}", lid.String(), stored.error().Text());
    } else if (*stored) {
      senderTS = (*stored)->SenderTimestamp;
    }
  }
  if (validateAndSetTCTokenSenderTS(lid, senderTS)) {
    // The time is read back from the tracker rather than taken from `senderTS`, and a zero time
    // means there is nothing to issue again.
    if (const types::Time recorded = getTCTokenSenderTS(lid); recorded != types::Time{}) {
      Log->Debugf("Identity changed for {}, re-issuing tctoken", from.String());
      issuePrivacyTokenAndSave(lid, recorded);
    }
  }
  dispatchEvent(events::IdentityChange{from, ts, false});
}

// Replaces the whole entry, so no earlier entry is needed. The hash is stored as the node states
// it and is not compared with one computed from the devices. An empty list is stored too, but
// GetUserDevices treats it as a miss and asks again.
void internal::DeviceDirectory::HandleDVDeviceNotification(const Node& node) {
  std::lock_guard lock(mu_);
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  auto [devices, dhash] = parseDVDeviceList(from, node.GetChildByTag("devices"));
  cache_[from] = deviceCache{std::move(devices), std::move(dhash)};
}

namespace {

// Drops every equal entry, so a device listed twice is gone after one "remove"; a device not in
// the list changes nothing.
void removeAll(std::vector<JID>& list, const JID& jid) { std::erase(list, jid); }

}  // namespace

// Patches cached lists in step with the server: each "add" or "remove" is applied to a local copy,
// and the copy goes back into the cache only if its hash equals the one the server sent with that
// change.
void internal::DeviceDirectory::HandleDeviceNotification(const platform::Context& ctx, const Node& node) {
  std::lock_guard lock(mu_);
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  const std::optional<JID> lid = ag.OptionalJID("lid");
  // Done before the cache lookup, so the mapping is kept even when the rest of the notification is
  // ignored.
  if (lid) storeMapping_(ctx, *lid, from);
  auto cachedIt = cache_.find(from);
  // A patch needs a base list. Without one the user stays uncached, and the next GetUserDevices
  // asks the service for the full list.
  if (cachedIt == cache_.end()) {
    log_->Debugf("No device list cached for {}, ignoring device list notification", from.String());
    return;
  }
  // Every change patches the lists as read here; an "update" only drops the
  // stored entry.
  deviceCache cached = cachedIt->second;
  // Starts empty when nothing is cached under the LID. An "add" then yields a list of one device,
  // which is kept only if the server's hash covers exactly that device.
  deviceCache lidCached;
  std::string oldLIDHash;
  if (lid) {
    if (auto it = cache_.find(*lid); it != cache_.end()) lidCached = it->second;
    oldLIDHash = participantListHashV2(lidCached.devices);
  }
  const std::string oldHash = participantListHashV2(cached.devices);

  // Keeps `entry` under `owner` when its hash is the server's, else drops it.
  auto check = [&](const JID& owner, const deviceCache& entry, const std::string& old, const std::string& expected,
                   const std::string& tag) {
    const std::string computed = participantListHashV2(entry.devices);
    if (computed == expected) {
      log_->Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", owner.String(), old, expected,
                  tag);
      cache_[owner] = entry;
    } else {
      log_->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", owner.String(), old,
                 expected, tag, computed);
      cache_.erase(owner);
    }
  };

  // Changes build on each other. From [A], "add B" is checked as [A, B] and a following "add C" as
  // [A, B, C]. If the first check fails the entry is dropped, but the copy keeps B, so a match on
  // the second puts the entry back.
  for (const Node& change : node.GetChildren()) {
    auto cag = change.AttrGetter();
    const std::string deviceHash = cag.String("device_hash");
    const std::string deviceLIDHash = cag.OptionalString("device_lid_hash");
    const Node device = change.GetChildByTag("device");
    auto dag = device.AttrGetter();
    const JID jid = dag.JID("jid");
    const std::optional<JID> deviceLID = dag.OptionalJID("lid");
    if (change.Tag == "add") {
      cached.devices.push_back(jid);
      if (deviceLID) lidCached.devices.push_back(*deviceLID);
    } else if (change.Tag == "remove") {
      removeAll(cached.devices, jid);
      if (deviceLID) removeAll(lidCached.devices, *deviceLID);
    } else if (change.Tag == "update") {
      log_->Debugf("{}'s device list updated, dropping cached devices", from.String());
      cache_.erase(from);
      // There is no patched list to check here, so the hash comparison is skipped.
      continue;
    } else {
      log_->Debugf("Unknown device list change tag {}", change.Tag);
      continue;
    }
    check(from, cached, oldHash, deviceHash, change.Tag);
    // The LID list is written only when the notification names the LID, the device has one and a
    // hash came with it; otherwise its patch stays in the local copy.
    if (lid && deviceLID && !deviceLIDHash.empty()) check(*lid, lidCached, oldLIDHash, deviceLIDHash, change.Tag);
  }
}

// Takes the account's full device list under one of its two addresses and derives the list for the
// other, since both share device numbers. With own LID user 9, phone-number devices 5 and 5:2 give
// 9 and 9:2.
void internal::DeviceDirectory::HandleOwnDevicesNotification(const JID& from, const Node& item) {
  std::lock_guard lock(mu_);
  const std::optional<JID> id = device_->ID();
  const JID ownPN = id ? id->ToNonAD() : JID{};
  const JID ownLID = device_->LID().ToNonAD();
  if (ownPN.IsEmpty()) {
    log_->Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  // Both sides are compared without device numbers, so a notification sent from any own device
  // matches.
  const JID sender = from.ToNonAD();
  JID other;
  // A sender without address never counts as the own LID, even while that is unknown.
  if (!sender.IsEmpty() && sender == ownPN) {
    other = ownLID;
  } else if (!sender.IsEmpty() && sender == ownLID) {
    other = ownPN;
  } else {
    log_->Warnf("Unexpected own device notification sender {}", from.String());
    return;
  }
  std::string oldHash;
  // Needed only for the log lines; the old entry has no say in whether the new list is accepted.
  if (auto it = cache_.find(sender); it != cache_.end()) {
    oldHash = participantListHashV2(it->second.devices);
  }
  auto ag = item.AttrGetter();
  const std::string dhash = ag.String("dhash");
  std::vector<JID> devices;
  std::vector<JID> derived;
  for (const Node& child : item.GetChildren()) {
    if (child.Tag != "device") continue;
    auto cag = child.AttrGetter();
    const JID jid = cag.JID("jid");
    if (jid.IsEmpty()) continue;
    devices.push_back(jid);
    // User and server come from the other address and only the device number from `jid`.
    JID twin = other;
    twin.Device = jid.Device;
    derived.push_back(twin);
  }
  const std::string newHash = participantListHashV2(devices);
  if (newHash == dhash) {
    log_->Debugf("Received own device list change notification {} -> {} from {}", oldHash, newHash, sender.String());
    // Computed before `derived` is moved into the cache. The server's `dhash` covers the sender's
    // addresses, so the other list needs a hash of its own.
    std::string derivedHash = participantListHashV2(derived);
    cache_[sender] = deviceCache{std::move(devices), dhash};
    // While the own LID is unknown there is no other address to cache under.
    if (!other.IsEmpty()) cache_[other] = deviceCache{std::move(derived), std::move(derivedHash)};
  } else {
    log_->Debugf("Received own device list change notification {} -> {} from {}, but expected hash was {}", oldHash,
                newHash, sender.String(), dhash);
    // A mismatch means the cached lists can no longer be relied on. Both are dropped, so the next
    // lookup asks the service.
    cache_.erase(sender);
    if (!other.IsEmpty()) cache_.erase(other);
  }
}

}  // namespace kolvanic
