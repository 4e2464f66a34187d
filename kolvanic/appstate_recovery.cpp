// App-state recovery: a collection replaced by the plain snapshot the
// primary device sends in answer to a fatal-recovery request, and its records
// applied and dispatched like a full sync.
#include "kolvanic/appstate/processor.h"
#include "kolvanic/appstate/recovery.h"
#include "kolvanic/appstate_sync.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"

namespace kolvanic {

// A problem with the response itself is logged and answered with true, so false is left for a
// handler that failed on one of the dispatched events.
bool internal::AppStateSync::HandleRecovery(
    const platform::Context& ctx, const std::string& requestID,
    const google::protobuf::RepeatedPtrField<OXE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>&
        results) {
  if (results.empty() || !results.Get(0).has_syncdsnapshotfatalrecoveryresponse()) {
    log_->Warnf("No app state recovery data received for {}", requestID);
    return true;
  }
  if (results.size() > 1) {
    log_->Warnf("Unexpected number of app state recovery results for {}: {}", requestID, results.size());
  }
  // Decides only whether the events of single mutations are gathered; their store effects and the
  // completion event at the end do not depend on it.
  const bool collect = settings_().EmitEventsOnFullSync;
  auto recovery = appstate::ParseRecovery(results.Get(0).syncdsnapshotfatalrecoveryresponse());
  if (!recovery) {
    log_->Warnf("Failed to parse app state recovery blob for {}: {}", requestID, recovery.error().Text());
    return true;
  }
  const std::string& name = recovery->collectionname();
  const uint64_t version = recovery->version().version();

  std::vector<events::Event> evts;
  {
    // A recovery never interleaves with a fetch, whose steps would build on
    // the state this one replaces.
    std::lock_guard lock(syncMu_);
    auto appState = device_->AppState();
    // A device without an app-state store becomes a failed result here, so both cases leave
    // through the one error branch below.
    auto current = appState ? appState->GetAppStateVersion(ctx, name)
                            : platform::Result<std::pair<uint64_t, std::string>>(
                                  platform::Fail("no app state store"));
    if (!current) {
      log_->Errorf("Failed to get current app state {} version for {}: {}", name, requestID, current.error().Text());
      return true;
    }
    // An equal version is skipped too: with 7 stored, a snapshot of 5 or 7 is ignored and one of 8
    // is applied. The check shares the lock with the replacement, so no fetch can move the version
    // between them.
    if (current->first >= version) {
      log_->Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or equal to recovery "
          "version {}",
          requestID, current->first, version);
      return true;
    }
    log_->Debugf("Handling app state recovery response for {}", requestID);
    auto mutations = proc_->ProcessRecovery(ctx, *recovery);
    if (!mutations) {
      log_->Warnf("Failed to parse app state recovery blob for {}: {}", requestID, mutations.error().Text());
      return true;
    }
    if (auto st = collectEventsToDispatch(ctx, name, *mutations, true, collect ? &evts : nullptr); !st) {
      log_->Warnf("Failed to collect app state events for {}: {}", requestID, st.error().Text());
      return true;
    }
  }
  // Pushed last so that handlers see it after the mutations it completes. The lock is already
  // released here; syncMu_ is not recursive, so a handler that fetched on this thread while it was
  // held would deadlock.
  evts.push_back(events::AppStateSyncComplete{name, version, true});
  for (const auto& evt : evts) {
    // The first failing handler ends the loop, and the events after it, the completion included,
    // are not dispatched.
    if (dispatch_(evt)) return false;
  }
  log_->Debugf("Finished handling app state recovery response for {} ({} to v{})", requestID, name, version);
  return true;
}

}  // namespace kolvanic
