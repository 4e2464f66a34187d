// App-state fetches: one collection brought up to date patch list by patch
// list, each decoded step applied and stored together, the keys a patch
// needs asked from the account's own devices at most once a day, and the keys
// they share.
#include <fmt/ranges.h>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/patchlist.h"
#include "kolvanic/appstate/processor.h"
#include "kolvanic/appstate_sync.h"
#include "kolvanic/errors.h"
#include "kolvanic/history_sync.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxServerSync/OXWebProtobufsServerSync.pb.h"
#include "platform/log/context_logger.h"

namespace kolvanic {

using binary::Node;

namespace {

// The least time between two requests for the same key id. The comparison in requestMissingKeys is
// strict, so a key is asked for again only after more than 24 hours.
constexpr auto kKeyRequestInterval = std::chrono::hours(24);

// An external blob reference as a download of app-state media.
class AppStateBlob : public DownloadableMessage, public MediaTypeable {
 public:
  explicit AppStateBlob(const OXWebProtobufsServerSync::ExternalBlobReference& ref) : ref_(ref) {}
  std::string GetDirectPath() const override { return ref_.directpath(); }
  std::string GetFileEncSHA256() const override { return ref_.fileencsha256(); }
  std::string GetFileSHA256() const override { return ref_.filesha256(); }
  std::string GetMediaKey() const override { return ref_.mediakey(); }
  MediaType GetMediaType() const override { return std::string(MediaAppState); }

 private:
  // A reference, not a copy, so the blob must not outlive the patch message it points into.
  const OXWebProtobufsServerSync::ExternalBlobReference& ref_;
};

// A context with the values of `ctx` (its logger) that is never cancelled.
platform::Context detached(const platform::Context& ctx) {
  // Only the logger is carried over; other values of `ctx` are not. Without a logger the result is
  // the plain background context.
  const auto logger = platform::log::LoggerFrom(ctx);
  return logger ? platform::log::WithLogger(platform::Background(), *logger) : platform::Background();
}

}  // namespace

// proc_ is built from the members device_ and log_, because the parameters of those names have
// been moved from by then. Members are initialised in the order of their declaration, so the class
// must declare both ahead of proc_.
internal::AppStateSync::AppStateSync(std::shared_ptr<store::Device> device, MediaTransfer& media,
                                     SettingsSource settings, QueryFunc query, DispatchFunc dispatch, GoFunc go,
                                     PeerSendFunc sendPeer, util::log::LoggerPtr log)
    : device_(std::move(device)),
      media_(media),
      settings_(std::move(settings)),
      query_(std::move(query)),
      dispatch_(std::move(dispatch)),
      go_(std::move(go)),
      sendPeer_(std::move(sendPeer)),
      log_(std::move(log)),
      proc_(std::make_unique<appstate::Processor>(device_, log_)) {}

internal::AppStateSync::~AppStateSync() = default;

// The events are dispatched once fetch has returned and released syncMu_, so their handlers run
// outside that lock.
platform::Status internal::AppStateSync::Fetch(const platform::Context& ctx, const std::string& name, bool fullSync,
                                               bool onlyIfNotSynced) {
  auto [evts, err] = fetch(ctx, name, fullSync, onlyIfNotSynced);
  // The events of steps already stored are handed on also after a failure:
  // the next fetch starts after those steps and would not make them again.
  for (const auto& evt : evts) dispatch_(evt);
  if (err) return platform::Fail(*err);
  return platform::Ok();
}

// Brings one collection up to date and returns the events together with an optional error. Both
// can be set: when a later patch list fails, the events of steps already stored come back with the
// error.
std::pair<std::vector<events::Event>, std::optional<platform::Error>> internal::AppStateSync::fetch(
    const platform::Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced) {
  using Out = std::pair<std::vector<events::Event>, std::optional<platform::Error>>;
  // Held from reading the stored version to the last patch list, so two fetches cannot start from
  // the same version and apply the same patches twice.
  std::lock_guard lock(syncMu_);
  const std::string quoted = formatLiteral(name);
  auto appState = device_->AppState();
  if (!appState) return Out{{}, platform::Error("no app state store")};
  // The version has to be dropped before it is read below, since a snapshot is accepted only on
  // top of an empty state.
  if (fullSync) {
    if (auto st = appState->DeleteAppStateVersion(ctx, name); !st) {
      return Out{{}, platform::Wrapf(st.error(), "failed to reset app state " + quoted + " version: %w")};
    }
  }
  auto stored = appState->GetAppStateVersion(ctx, name);
  if (!stored) return Out{{}, platform::Wrapf(stored.error(), "failed to get app state " + quoted + " version: %w")};
  const uint64_t storedVersion = stored->first;
  // Version 0 means never synced and forces a full sync whatever the caller asked for. With
  // onlyIfNotSynced, a collection at version 12 returns here with no events and no error, while
  // one at version 0 goes on.
  if (storedVersion == 0) {
    fullSync = true;
  } else if (onlyIfNotSynced) {
    return Out{};
  }

  appstate::HashState state{storedVersion, stored->second};
  std::vector<events::Event> evts;
  // Evaluated after fullSync has got its final value. Patches of an incremental fetch always yield
  // events, those of a full sync only if the settings ask for them.
  const bool collect = !fullSync || settings_().EmitEventsOnFullSync;
  // Only the first request of a full sync asks for a snapshot; the later ones ask for patches from
  // the version reached so far.
  bool wantSnapshot = fullSync;
  for (bool more = true; more;) {
    auto list = fetchPatches(ctx, name, state.Version, wantSnapshot);
    if (!list) {
      return Out{std::move(evts),
                 platform::Wrapf(list.error(), "failed to fetch app state " + quoted + " patches: %w")};
    }
    if (!wantSnapshot && list->Snapshot) {
      return Out{std::move(evts), platform::Error("server unexpectedly returned snapshot for " + name + " without asking")};
    }
    // A snapshot is a complete starting state and cannot be laid over an existing one. The hash
    // must be exactly 128 zero bytes; a string of another length does not match.
    if (list->Snapshot && !(state.Version == 0 && state.Hash == std::string(128, '\0'))) {
      return Out{std::move(evts), platform::Error("unexpected non-empty input state (v" +
                                                  std::to_string(state.Version) + ") for " + name +
                                                  " when applying snapshot")};
    }
    // `state` is passed by reference and moves on with each list, so the next request starts where
    // this one ended.
    if (auto st = applyPatches(ctx, name, state, *list, fullSync, collect ? &evts : nullptr); !st) {
      return Out{std::move(evts), st.error()};
    }
    wantSnapshot = false;
    more = list->HasMorePatches;
  }
  if (fullSync) {
    log_->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    // Added even when `collect` is false, and always last, so handlers learn of the finished sync
    // after the events of its patches.
    evts.push_back(events::AppStateSyncComplete{name, state.Version, false});
  } else {
    log_->Debugf("Synced app state {} from version {} to {}", name, storedVersion, state.Version);
  }
  return Out{std::move(evts), std::nullopt};
}

// Sends one query for one collection and parses the reply into a patch list. It neither applies
// nor stores anything; that is left to applyPatches.
platform::Result<appstate::PatchList> internal::AppStateSync::fetchPatches(const platform::Context& ctx,
                                                                           const std::string& name,
                                                                           uint64_t fromVersion, bool snapshot) {
  binary::AttrMap attrs{{"name", name}, {"return_snapshot", snapshot}};
  // The version is sent only when asking for patches. From version 12 the attributes are the name,
  // return_snapshot false and version 12; a snapshot request has no version.
  if (!snapshot) attrs["version"] = fromVersion;
  IQRequest q;
  q.Namespace = "w:sync:app:state";
  q.Type = "set";
  q.To = types::JID{"", 0, 0, 0, std::string(types::DefaultUserServer)};
  q.Content = std::vector<Node>{Node{"sync", {}, std::vector<Node>{Node{"collection", std::move(attrs), {}}}}};
  auto resp = query_(ctx, std::move(q));
  if (!resp) return platform::Fail(resp.error());
  auto [collection, found] = resp->GetOptionalChildByTag("sync", "collection");
  if (!found) return platform::Fail(ElementMissingError("collection", "app state patch response"));
  // The parser gets a callback for content kept outside the reply, which it can fetch as app-state
  // media through downloadExternalBlob.
  auto [list, err] = appstate::ParsePatchList(
      ctx, collection, [this](const platform::Context& c, const OXWebProtobufsServerSync::ExternalBlobReference& ref) {
        return downloadExternalBlob(c, ref);
      });
  // The parser can return a list and an error together. Only a missing list fails the fetch; an
  // error beside a list is logged and the list is used.
  if (!list) return platform::Fail(err ? *err : platform::Error("failed to parse app state patch list"));
  if (err) log_->Warnf("Errors in app state {} patch list: {}", name, err->Text());
  return std::move(*list);
}

platform::Status internal::AppStateSync::applyPatches(const platform::Context& ctx, const std::string& name,
                                                      appstate::HashState& state, const appstate::PatchList& list,
                                                      bool fullSync, std::vector<events::Event>* evts) {
  // Each step's effects are applied and its events collected in the
  // transaction that stores its version; the events join the list once
  // that transaction has committed.
  std::vector<events::Event> stepEvents;
  // Tells a failure of our own store work in Apply from a failure to decode, because the two are
  // reported differently below.
  bool applyFailed = false;
  appstate::StepHandler step;
  step.Apply = [&](const platform::Context& tx, const std::vector<appstate::Mutation>& mutations) {
    // Drops events left from an earlier step for which Stored was not called, so they cannot slip
    // into this one.
    stepEvents.clear();
    auto st = collectEventsToDispatch(tx, name, mutations, fullSync, evts ? &stepEvents : nullptr);
    if (!st) applyFailed = true;
    return st;
  };
  step.Stored = [&] {
    if (evts) std::move(stepEvents.begin(), stepEvents.end(), std::back_inserter(*evts));
    stepEvents.clear();
  };
  auto decoded = proc_->DecodePatches(ctx, list, state, true, step);
  // Taken over before the error is checked, so the caller's state is replaced on failure too.
  state = std::move(decoded.State);
  if (!decoded.Err) return platform::Ok();
  // A failed store write is returned as it is, with no key request and no AppStateSyncError event.
  if (applyFailed) return platform::Fail(*decoded.Err);

  if (platform::Is(*decoded.Err, appstate::ErrAppStateKeyNotFound)) {
    // The job may run after this call has ended, so it owns a copy of the list, which in fetch
    // lives for one loop pass only, and uses a context that the caller's cancellation does not
    // reach.
    go_("app state key request", [this, c = detached(ctx), list = std::make_shared<const appstate::PatchList>(list)] {
      requestMissingKeys(c, *list);
    });
  } else {
    // Dispatched at once, so handlers see this error before the events of the stored steps, which
    // Fetch hands on later.
    dispatch_(events::AppStateSyncError{name, *decoded.Err, fullSync});
  }
  return platform::Fail(
      platform::Wrapf(*decoded.Err, "failed to decode app state " + formatLiteral(name) + " patches: %w"));
}

void internal::AppStateSync::requestMissingKeys(const platform::Context& ctx, const appstate::PatchList& list) {
  std::vector<std::string> wanted;
  {
    // Looking up and noting the ids happens under one lock, so two jobs running together do not
    // both ask for the same key. The block ends before the request is sent, so sending does not
    // hold up other users of the lock.
    std::unique_lock lock(keyRequestsMu_);
    const auto missing = proc_->GetMissingKeyIDs(ctx, list);
    const auto c = settings_().Clock;
    // A clock from the settings takes the place of the system clock when there is one.
    const types::Time now = c ? c->Now() : std::chrono::system_clock::now();
    for (const auto& id : missing) {
      const std::string hex = appstate::LowerHex(id);
      auto it = keyRequests_.find(hex);
      if (it == keyRequests_.end() || it->second + kKeyRequestInterval < now) {
        // The note serves two ends: it starts the waiting time, and it lets HandleKeyShare
        // recognise a key that was asked for.
        keyRequests_[hex] = now;
        wanted.push_back(id);
      }
    }
  }
  requestKeys(ctx, wanted);
}

// Asks for all the ids in a single message, and sends nothing for an empty list. The message
// carries the raw ids; the hex forms are for the log. A failed send is logged and not reported to
// the caller.
void internal::AppStateSync::requestKeys(const platform::Context& ctx, const std::vector<std::string>& keyIDs) {
  if (keyIDs.empty()) return;
  OXE2E::Message msg;
  auto* proto = msg.mutable_protocolmessage();
  proto->set_type(OXE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  auto* request = proto->mutable_appstatesynckeyrequest();
  std::vector<std::string> hex;
  for (const auto& id : keyIDs) {
    request->add_keyids()->set_keyid(id);
    hex.push_back(appstate::LowerHex(id));
  }
  log_->Infof("Sending key request for app state keys {}", hex);
  if (auto err = sendPeer_(ctx, msg)) {
    log_->Warnf("Failed to send app state key request: {}", err->Text());
  }
}

platform::Result<std::string> internal::AppStateSync::downloadExternalBlob(
    const platform::Context& ctx, const OXWebProtobufsServerSync::ExternalBlobReference& ref) {
  // The temporary lives until the end of this full expression, so it and the reference it holds
  // are valid throughout the call.
  return media_.Download(ctx, AppStateBlob(ref));
}

// Stores the shared keys first and fetches afterwards, so that patches which could not be decoded
// for want of a key can now find it.
void internal::AppStateSync::HandleKeyShare(const platform::Context& ctx, const OXE2E::AppStateSyncKeyShare& share) {
  log_->Debugf("Got {} new app state keys", share.keys_size());
  // Stays true if none of the keys was asked for; then only collections still at version 0 are
  // fetched. One requested key is enough to have them all brought up to date.
  bool onlyIfNotSynced = true;
  {
    // A shared lock is enough, as keyRequests_ is only read here. It must be released before the
    // fetches below, which can lead to requestMissingKeys taking the same mutex exclusively.
    std::shared_lock lock(keyRequestsMu_);
    auto keys = device_->AppStateKeys();
    for (const auto& key : share.keys()) {
      const std::string& id = key.keyid().keyid();
      std::string fingerprint;
      if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
        log_->Errorf("Failed to marshal fingerprint of app state sync key {}", appstate::UpperHex(id));
        continue;
      }
      // The lookup needs the same lower-case hex form under which requestMissingKeys noted the id;
      // the upper-case form is used only in the log.
      if (keyRequests_.contains(appstate::LowerHex(id))) onlyIfNotSynced = false;
      const store::AppStateSyncKey stored{key.keydata().keydata(), fingerprint, key.keydata().timestamp()};
      platform::Status st =
          keys ? keys->PutAppStateSyncKey(ctx, id, stored) : platform::Status(platform::Fail("no app state key store"));
      // A key that cannot be stored is logged and the loop goes on, so the remaining keys are
      // still saved.
      if (!st) {
        log_->Errorf("Failed to store app state sync key {}: {}", appstate::UpperHex(id), st.error().Text());
      } else {
        log_->Debugf("Received app state sync key {} (ts: {})", appstate::UpperHex(id), key.keydata().timestamp());
      }
    }
  }
  for (std::string_view name : AppStateKeyShareCollections) {
    // fullSync is false here, but fetch turns it on by itself for a collection at version 0. A
    // failure in one collection is logged and does not keep the others from being fetched.
    if (auto st = Fetch(ctx, std::string(name), false, onlyIfNotSynced); !st) {
      log_->Errorf("Failed to do initial fetch of app state {}: {}", name, st.error().Text());
    }
  }
}

}  // namespace kolvanic
