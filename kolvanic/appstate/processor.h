// The app-state decoder of one client: the cache of expanded keys, the
// detection of missing keys, and the decoding of a collection's snapshot and
// patches into verified, decrypted mutations while the collection's stored
// version, hash and mutation MACs advance step by step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/appstate/hash.h"
#include "kolvanic/appstate/keys.h"
#include "kolvanic/appstate/patchlist.h"
#include "kolvanic/proto/oxSyncAction/OXWebProtobufSyncAction.pb.h"
#include "kolvanic/store/device.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace OXWebProtobufsSyncdSnapshotRecovery {
class SyncdSnapshotRecovery;
}

namespace kolvanic::appstate {

// One decrypted mutation.
struct Mutation {
  std::string KeyID;
  SyncdOperation Operation = OXWebProtobufsServerSync::SyncdMutation::SET;
  OXWebProtobufSyncAction::SyncActionValue Action;
  int32_t Version = 0;
  std::vector<std::string> Index;  // decoded from the action's JSON index
  std::string IndexMAC;            // the record's index blob
  std::string ValueMAC;            // the last 32 bytes of the value blob
  uint64_t PatchVersion = 0;       // version of the snapshot or patch that carried it
};

// What DecodePatches gives: on failure (Err set) the mutations of the fully
// processed steps and the state after the last stored step.
struct DecodedPatches {
  std::vector<Mutation> Mutations;
  HashState State;
  std::optional<platform::Error> Err;
};

// What a caller does with each decoded step (the snapshot, then each patch).
// `Apply` runs before the step's version and MACs are stored, in the same
// key-store transaction (the context it gets carries it); its failure ends
// the decoding with that failure and nothing of the step stays stored.
// `Stored` runs once that transaction has committed.
struct StepHandler {
  std::function<platform::Status(const platform::Context& tx, const std::vector<Mutation>& mutations)> Apply;
  std::function<void()> Stored;
};

class Processor {
 public:
  // `log` is the client's logger; the processor logs under "AppState".
  Processor(std::shared_ptr<store::Device> store, const util::log::LoggerPtr& log);

  // The expanded keys of a key ID, from the cache or the key store.
  // ErrAppStateKeyNotFound when the store has no such key; a store error
  // is passed up unchanged.
  platform::Result<ExpandedAppStateKeys> getAppStateKey(const platform::Context& ctx, std::string_view keyID);
  // The key IDs of the list (snapshot, its records, then the patches) that
  // the key store does not have, each once, in order of first appearance.
  std::vector<std::string> GetMissingKeyIDs(const platform::Context& ctx, const PatchList& list);

  // Decodes the snapshot, then each patch, checking MACs when asked; the
  // stored state of the collection advances after each step.
  DecodedPatches DecodePatches(const platform::Context& ctx, const PatchList& list, HashState initState,
                               bool validateMACs, const StepHandler& step = {});

  // The mutations of a recovery snapshot; the collection's stored version,
  // hash and MACs are replaced by the snapshot's in one transaction. Nothing
  // is stored when a record's key is missing or its index is not readable.
  platform::Result<std::vector<Mutation>> ProcessRecovery(
      const platform::Context& ctx, const OXWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& recovery);

  const std::shared_ptr<store::Device> Store;
  const util::log::LoggerPtr Log;

 private:
  struct patchOutput;
  struct patchCheck {
    HashState State;
    std::vector<platform::Error> Warnings;
    std::optional<platform::Error> Err;
  };

  platform::Result<HashState> decodeSnapshot(const platform::Context& ctx, const OXPatchName& name,
                                             const SyncdSnapshot& snapshot, const HashState& initial,
                                             bool validateMACs, std::vector<Mutation>& out, const StepHandler& step);
  patchCheck validatePatch(const platform::Context& ctx, const OXPatchName& name, const SyncdPatch& patch,
                           const HashState& current, bool validateMACs);
  platform::Result<ExpandedAppStateKeys> validateSnapshotMAC(const platform::Context& ctx, const OXPatchName& name,
                                                             const HashState& state, std::string_view keyID,
                                                             std::string_view expected);
  platform::Status decodeMutations(const platform::Context& ctx, const SyncdMutations& mutations, patchOutput& out,
                                   bool validateMACs, uint64_t patchVersion);
  platform::Result<Mutation> decodeMutation(const platform::Context& ctx, const SyncdMutation& mutation, int position,
                                            bool validateMACs);
  platform::Status storeMACs(const platform::Context& ctx, const OXPatchName& name, const HashState& state,
                             const patchOutput& out);
  // Applies the step through `step` and stores it, in one transaction.
  platform::Status storeStep(const platform::Context& ctx, const OXPatchName& name, const HashState& state,
                             const patchOutput& out, const StepHandler& step);
  void logWarnings(const OXPatchName& name, const std::vector<platform::Error>& warnings) const;

  // Expanded keys by the unpadded standard Base64 text of their key ID. Never
  // emptied: a key expanded once stays usable if the store loses it.
  std::map<std::string, ExpandedAppStateKeys, std::less<>> keyCache;  // guarded by keyCacheLock
  // Held across the store read of a miss, so lookups run one at a time.
  std::mutex keyCacheLock;
};

}  // namespace kolvanic::appstate
