// App-state fetches: one collection brought up to date patch list by patch
// list, each decoded step applied and stored together, and the keys a patch
// needs asked from the account's own devices at most once a day.
#include <fmt/ranges.h>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/patchlist.h"
#include "kolvanic/appstate/processor.h"
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxServerSync/OXWebProtobufsServerSync.pb.h"
#include "platform/log/context_logger.h"

namespace kolvanic {

using binary::Node;

namespace {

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
  const OXWebProtobufsServerSync::ExternalBlobReference& ref_;
};

// A context with the values of `ctx` (its logger) that is never cancelled.
platform::Context detached(const platform::Context& ctx) {
  const auto logger = platform::log::LoggerFrom(ctx);
  return logger ? platform::log::WithLogger(platform::Background(), *logger) : platform::Background();
}

}  // namespace

platform::Status internal::ClientImpl::FetchAppState(const platform::Context& ctx, const std::string& name, bool fullSync,
                                       bool onlyIfNotSynced) {
  auto [evts, err] = fetchAppState(ctx, name, fullSync, onlyIfNotSynced);
  // The events of steps already stored are handed on also after a failure:
  // the next fetch starts after those steps and would not make them again.
  for (const auto& evt : evts) dispatchEvent(evt);
  if (err) return platform::Fail(*err);
  return platform::Ok();
}

std::pair<std::vector<events::Event>, std::optional<platform::Error>> internal::ClientImpl::fetchAppState(
    const platform::Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced) {
  using Out = std::pair<std::vector<events::Event>, std::optional<platform::Error>>;
  std::lock_guard lock(appStateSyncLock);
  const std::string quoted = formatLiteral(name);
  auto appState = Store->AppState();
  if (!appState) return Out{{}, platform::Error("no app state store")};
  if (fullSync) {
    if (auto st = appState->DeleteAppStateVersion(ctx, name); !st) {
      return Out{{}, platform::Wrapf(st.error(), "failed to reset app state " + quoted + " version: %w")};
    }
  }
  auto stored = appState->GetAppStateVersion(ctx, name);
  if (!stored) return Out{{}, platform::Wrapf(stored.error(), "failed to get app state " + quoted + " version: %w")};
  const uint64_t storedVersion = stored->first;
  if (storedVersion == 0) {
    fullSync = true;
  } else if (onlyIfNotSynced) {
    return Out{};
  }

  appstate::HashState state{storedVersion, stored->second};
  std::vector<events::Event> evts;
  const bool collect = !fullSync || opts()->EmitAppStateEventsOnFullSync;
  bool wantSnapshot = fullSync;
  for (bool more = true; more;) {
    auto list = fetchAppStatePatches(ctx, name, state.Version, wantSnapshot);
    if (!list) {
      return Out{std::move(evts),
                 platform::Wrapf(list.error(), "failed to fetch app state " + quoted + " patches: %w")};
    }
    if (!wantSnapshot && list->Snapshot) {
      return Out{std::move(evts), platform::Error("server unexpectedly returned snapshot for " + name + " without asking")};
    }
    if (list->Snapshot && !(state.Version == 0 && state.Hash == std::string(128, '\0'))) {
      return Out{std::move(evts), platform::Error("unexpected non-empty input state (v" +
                                                  std::to_string(state.Version) + ") for " + name +
                                                  " when applying snapshot")};
    }
    if (auto st = applyAppStatePatches(ctx, name, state, *list, fullSync, collect ? &evts : nullptr); !st) {
      return Out{std::move(evts), st.error()};
    }
    wantSnapshot = false;
    more = list->HasMorePatches;
  }
  if (fullSync) {
    Log->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    evts.push_back(events::AppStateSyncComplete{name, state.Version, false});
  } else {
    Log->Debugf("Synced app state {} from version {} to {}", name, storedVersion, state.Version);
  }
  return Out{std::move(evts), std::nullopt};
}

platform::Result<appstate::PatchList> internal::ClientImpl::fetchAppStatePatches(const platform::Context& ctx,
                                                                   const std::string& name, uint64_t fromVersion,
                                                                   bool snapshot) {
  binary::AttrMap attrs{{"name", name}, {"return_snapshot", snapshot}};
  if (!snapshot) attrs["version"] = fromVersion;
  IQRequest q;
  q.Namespace = "w:sync:app:state";
  q.Type = "set";
  q.To = types::JID{"", 0, 0, 0, std::string(types::DefaultUserServer)};
  q.Content = std::vector<Node>{Node{"sync", {}, std::vector<Node>{Node{"collection", std::move(attrs), {}}}}};
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp) return platform::Fail(resp.error());
  auto [collection, found] = resp->GetOptionalChildByTag("sync", "collection");
  if (!found) return platform::Fail(ElementMissingError("collection", "app state patch response"));
  auto [list, err] = appstate::ParsePatchList(
      ctx, collection, [this](const platform::Context& c, const OXWebProtobufsServerSync::ExternalBlobReference& ref) {
        return downloadExternalAppStateBlob(c, ref);
      });
  if (!list) return platform::Fail(err ? *err : platform::Error("failed to parse app state patch list"));
  if (err) Log->Warnf("Errors in app state {} patch list: {}", name, err->Text());
  return std::move(*list);
}

platform::Status internal::ClientImpl::applyAppStatePatches(const platform::Context& ctx, const std::string& name,
                                              appstate::HashState& state, const appstate::PatchList& list,
                                              bool fullSync, std::vector<events::Event>* evts) {
  // Each step's effects are applied and its events collected in the
  // transaction that stores its version; the events join the list once
  // that transaction has committed.
  std::vector<events::Event> stepEvents;
  bool applyFailed = false;
  appstate::StepHandler step;
  step.Apply = [&](const platform::Context& tx, const std::vector<appstate::Mutation>& mutations) {
    stepEvents.clear();
    auto st = collectEventsToDispatch(tx, name, mutations, fullSync, evts ? &stepEvents : nullptr);
    if (!st) applyFailed = true;
    return st;
  };
  step.Stored = [&] {
    if (evts) std::move(stepEvents.begin(), stepEvents.end(), std::back_inserter(*evts));
    stepEvents.clear();
  };
  auto decoded = appStateProc->DecodePatches(ctx, list, state, true, step);
  state = std::move(decoded.State);
  if (!decoded.Err) return platform::Ok();
  if (applyFailed) return platform::Fail(*decoded.Err);

  if (platform::Is(*decoded.Err, appstate::ErrAppStateKeyNotFound)) {
    go("app state key request", [this, c = detached(ctx), list = std::make_shared<const appstate::PatchList>(list)] {
      requestMissingAppStateKeys(c, *list);
    });
  } else {
    dispatchEvent(events::AppStateSyncError{name, *decoded.Err, fullSync});
  }
  return platform::Fail(
      platform::Wrapf(*decoded.Err, "failed to decode app state " + formatLiteral(name) + " patches: %w"));
}

void internal::ClientImpl::requestMissingAppStateKeys(const platform::Context& ctx, const appstate::PatchList& list) {
  std::vector<std::string> wanted;
  {
    std::unique_lock lock(appStateKeyRequestsLock);
    const auto missing = appStateProc->GetMissingKeyIDs(ctx, list);
    const auto c = clock();
    const types::Time now = c ? c->Now() : std::chrono::system_clock::now();
    for (const auto& id : missing) {
      const std::string hex = appstate::LowerHex(id);
      auto it = appStateKeyRequests.find(hex);
      if (it == appStateKeyRequests.end() || it->second + kKeyRequestInterval < now) {
        appStateKeyRequests[hex] = now;
        wanted.push_back(id);
      }
    }
  }
  requestAppStateKeys(ctx, wanted);
}

void internal::ClientImpl::requestAppStateKeys(const platform::Context& ctx, const std::vector<std::string>& keyIDs) {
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
  Log->Infof("Sending key request for app state keys {}", hex);
  if (auto [_, err] = SendPeerMessage(ctx, msg); err) {
    Log->Warnf("Failed to send app state key request: {}", err->Text());
  }
}

platform::Result<std::string> internal::ClientImpl::downloadExternalAppStateBlob(
    const platform::Context& ctx, const OXWebProtobufsServerSync::ExternalBlobReference& ref) {
  return media_.Download(ctx, AppStateBlob(ref));
}

}  // namespace kolvanic
