// App-state sync: each collection brought up to date patch list by patch list
// (each decoded step applied and stored together), the recovery snapshot a
// primary device sends, the keys a patch needs asked from the account's own
// devices at most once a day, and the keys they share. The sync takes the
// device store, the media transfers of external blobs, the info-query and
// peer-send functions and the event dispatch, not the client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "kolvanic/media_transfer.h"
#include "kolvanic/request.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class ClientTestPeer;
}
namespace kolvanic::appstate {
class Processor;
struct Mutation;
struct PatchList;
struct HashState;
}  // namespace kolvanic::appstate
namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf
namespace OXWebProtobufsServerSync {
class ExternalBlobReference;
}
namespace OXE2E {
class Message;
class AppStateSyncKeyShare;
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace OXE2E

namespace kolvanic::internal {

class AppStateSync {
 public:
  // What the sync reads of the client's options, at the time it reads them.
  struct Settings {
    bool EmitEventsOnFullSync = false;
    bool DebugLogs = false;
    std::shared_ptr<platform::Clock> Clock;  // none: the system clock
  };
  using SettingsSource = std::function<Settings()>;
  // Sends an info query and waits for its answer.
  using QueryFunc = std::function<platform::Result<binary::Node>(const platform::Context&, IQRequest)>;
  // Hands an event to the handlers; true when one failed.
  using DispatchFunc = std::function<bool(const events::Event&)>;
  // Starts work on a task of the client's.
  using GoFunc = std::function<void(std::string, std::function<void()>)>;
  // Sends a message to the account's own devices; the failure, if any.
  using PeerSendFunc = std::function<std::optional<platform::Error>(const platform::Context&, const OXE2E::Message&)>;

  AppStateSync(std::shared_ptr<store::Device> device, MediaTransfer& media, SettingsSource settings, QueryFunc query,
               DispatchFunc dispatch, GoFunc go, PeerSendFunc sendPeer, util::log::LoggerPtr log);
  ~AppStateSync();

  // Brings collection `name` up to date (from a snapshot when `fullSync` or
  // never synced; nothing when `onlyIfNotSynced` and synced before) and hands
  // the events on, those of the steps already stored also after a failure.
  platform::Status Fetch(const platform::Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced);
  // A recovery snapshot from the primary device; false only when an event handler failed.
  bool HandleRecovery(
      const platform::Context& ctx, const std::string& requestID,
      const google::protobuf::RepeatedPtrField<OXE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>&
          results);
  // Stores the shared keys, then fetches the collections they unlock (all of
  // them again when one of the keys was asked for).
  void HandleKeyShare(const platform::Context& ctx, const OXE2E::AppStateSyncKeyShare& share);

 private:
  friend class kolvanic::ClientTestPeer;

  // The fetch under syncMu_: the events to dispatch (also beside a
  // failure: those of the steps already stored) and the failure.
  std::pair<std::vector<events::Event>, std::optional<platform::Error>> fetch(const platform::Context& ctx,
                                                                              const std::string& name, bool fullSync,
                                                                              bool onlyIfNotSynced);
  // One "w:sync:app:state" query for the patches after `fromVersion`, or for a snapshot.
  platform::Result<appstate::PatchList> fetchPatches(const platform::Context& ctx, const std::string& name,
                                                     uint64_t fromVersion, bool snapshot);
  // Decodes the list step by step; each step's store effects and events are
  // applied with its version in one key-store transaction. Events go to
  // `events` when given. On failure `state` is the state after the last stored step.
  platform::Status applyPatches(const platform::Context& ctx, const std::string& name, appstate::HashState& state,
                                const appstate::PatchList& list, bool fullSync, std::vector<events::Event>* events);
  // Asks the account's devices for the list's missing keys, each at most once a day.
  void requestMissingKeys(const platform::Context& ctx, const appstate::PatchList& list);
  void requestKeys(const platform::Context& ctx, const std::vector<std::string>& keyIDs);
  platform::Result<std::string> downloadExternalBlob(const platform::Context& ctx,
                                                     const OXWebProtobufsServerSync::ExternalBlobReference& ref);
  // Applies each mutation's store effect and, with `events`, appends its
  // events. Fails only when the bulk contact write of a full sync fails.
  platform::Status collectEventsToDispatch(const platform::Context& ctx, const std::string& name,
                                           const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                           std::vector<events::Event>* events);
  // Splits off the contact mutations of a full sync for one bulk write.
  static std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> filterContacts(
      const std::vector<appstate::Mutation>& mutations);
  // One mutation's store effect and typed event.
  std::optional<events::Event> dispatchAppState(const platform::Context& ctx, const std::string& name, bool fullSync,
                                                const appstate::Mutation& mutation);

  const std::shared_ptr<store::Device> device_;
  MediaTransfer& media_;
  const SettingsSource settings_;
  const QueryFunc query_;
  const DispatchFunc dispatch_;
  const GoFunc go_;
  const PeerSendFunc sendPeer_;
  const util::log::LoggerPtr log_;
  // The decoder: its key cache lives as long as the sync.
  const std::unique_ptr<appstate::Processor> proc_;
  // Held for the whole of one fetch or recovery: they never interleave.
  std::mutex syncMu_;
  // The key IDs asked for (lower-case hexadecimal) and when.
  std::shared_mutex keyRequestsMu_;
  std::map<std::string, types::Time> keyRequests_;  // guarded by keyRequestsMu_
};

}  // namespace kolvanic::internal
