// App-state recovery: a collection replaced by the plain snapshot the
// primary device sends in answer to a fatal-recovery request, and its records
// applied and dispatched like a full sync.
#include "kolvanic/appstate/processor.h"
#include "kolvanic/appstate/recovery.h"
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"

namespace kolvanic {


bool internal::ClientImpl::handleAppStateRecovery(
    const platform::Context& ctx, const std::string& requestID,
    const google::protobuf::RepeatedPtrField<OXE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>&
        results) {
  if (results.empty() || !results.Get(0).has_syncdsnapshotfatalrecoveryresponse()) {
    Log->Warnf("No app state recovery data received for {}", requestID);
    return true;
  }
  if (results.size() > 1) {
    Log->Warnf("Unexpected number of app state recovery results for {}: {}", requestID, results.size());
  }
  const bool collect = opts()->EmitAppStateEventsOnFullSync;
  auto recovery = appstate::ParseRecovery(results.Get(0).syncdsnapshotfatalrecoveryresponse());
  if (!recovery) {
    Log->Warnf("Failed to parse app state recovery blob for {}: {}", requestID, recovery.error().Text());
    return true;
  }
  const std::string& name = recovery->collectionname();
  const uint64_t version = recovery->version().version();

  std::vector<events::Event> evts;
  {
    // A recovery never interleaves with a fetch, whose steps would build on
    // the state this one replaces.
    std::lock_guard lock(appStateSyncLock);
    auto appState = Store->AppState();
    auto current = appState ? appState->GetAppStateVersion(ctx, name)
                            : platform::Result<std::pair<uint64_t, std::string>>(
                                  platform::Fail("no app state store"));
    if (!current) {
      Log->Errorf("Failed to get current app state {} version for {}: {}", name, requestID, current.error().Text());
      return true;
    }
    if (current->first >= version) {
      Log->Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or equal to recovery "
          "version {}",
          requestID, current->first, version);
      return true;
    }
    Log->Debugf("Handling app state recovery response for {}", requestID);
    auto mutations = appStateProc->ProcessRecovery(ctx, *recovery);
    if (!mutations) {
      Log->Warnf("Failed to parse app state recovery blob for {}: {}", requestID, mutations.error().Text());
      return true;
    }
    if (auto st = collectEventsToDispatch(ctx, name, *mutations, true, collect ? &evts : nullptr); !st) {
      Log->Warnf("Failed to collect app state events for {}: {}", requestID, st.error().Text());
      return true;
    }
  }
  evts.push_back(events::AppStateSyncComplete{name, version, true});
  for (const auto& evt : evts) {
    if (dispatchEvent(evt)) return false;
  }
  Log->Debugf("Finished handling app state recovery response for {} ({} to v{})", requestID, name, version);
  return true;
}

}  // namespace kolvanic
