/*
 * Brings an app state from one version to the next: an optional snapshot first, then the patches
 * in list order. Every step updates the state hash from its mutations, checks the MACs if asked,
 * decrypts the mutations and stores the new version with its index and value MACs. Order matters,
 * because a step starts from the hash the previous one left and looks up the value MACs it stored.
 * The returned state and mutations grow only after a step is stored, so on failure they hold the
 * steps completed so far, next to the error.
 */
#include <algorithm>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/processor.h"
#include "kolvanic/binary/node.h"
#include "kolvanic/util/cbcutil/cbcutil.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace kolvanic::appstate {

namespace {

constexpr size_t kIVSize = 16;

// Positions count from 0 in the code and from 1 in error texts: position 0 gives "#1".
std::string mutationNumber(int position) { return "#" + std::to_string(position + 1); }

}  // namespace

// The MAC changes and mutations of one snapshot or patch.
struct Processor::patchOutput {
  // Index MACs whose stored entries storeMACs deletes before it inserts addedMACs.
  std::vector<std::string> removedIndexMACs;
  std::vector<store::AppStateMutationMAC> addedMACs;
  std::vector<Mutation> mutations;

  // Also drops what this patch added earlier under the same index. For SET A, REMOVE A the insert
  // runs after the delete, so a leftover entry in addedMACs would bring A back. The index still
  // goes on the removed list, as an earlier patch may have stored a value MAC for it.
  void RemoveMAC(const std::string& indexMAC) {
    removedIndexMACs.push_back(indexMAC);
    std::erase_if(addedMACs, [&](const store::AppStateMutationMAC& m) { return m.IndexMAC == indexMAC; });
  }
  // Leaves removedIndexMACs alone: for REMOVE A, SET A the index is in both lists, and the later
  // insert wins.
  void AddMAC(const std::string& indexMAC, const std::string& valueMAC) { addedMACs.push_back({indexMAC, valueMAC}); }
};

// Failures are reported in result.Err, not thrown away with the rest: State and Mutations stay
// valid for the steps stored before the failing one. If the snapshot fails, State is still
// initState.
DecodedPatches Processor::DecodePatches(const platform::Context& ctx, const PatchList& list, HashState initState,
                                        bool validateMACs, const StepHandler& step) {
  DecodedPatches result;
  result.State = std::move(initState);
  // Just a capacity for the result: a snapshot of 100 records and patches of 3 and 2 mutations
  // reserve 105.
  size_t expected = list.Snapshot ? static_cast<size_t>(list.Snapshot->records_size()) : 0;
  for (const auto& patch : list.Patches) expected += static_cast<size_t>(patch.mutations_size());
  result.Mutations.reserve(expected);

  if (list.Snapshot) {
    auto state = decodeSnapshot(ctx, list.Name, *list.Snapshot, result.State, validateMACs, result.Mutations, step);
    if (!state) {
      result.Err = state.error();
      return result;
    }
    result.State = std::move(*state);
  }
  for (const auto& patch : list.Patches) {
    // The check works on a copy of the state, so a failing patch leaves result.State at the last
    // stored version.
    patchCheck check = validatePatch(ctx, list.Name, patch, result.State, validateMACs);
    if (check.Err) {
      logWarnings(list.Name, check.Warnings);
      result.Err = std::move(check.Err);
      return result;
    }
    patchOutput out;
    if (auto st = decodeMutations(ctx, patch.mutations(), out, validateMACs, check.State.Version); !st) {
      result.Err = st.error();
      return result;
    }
    if (auto st = storeStep(ctx, list.Name, check.State, out, step); !st) {
      result.Err = st.error();
      return result;
    }
    // Must follow storeStep, which still reads these mutations for step.Apply and whose failure
    // must keep them out of the result.
    std::move(out.mutations.begin(), out.mutations.end(), std::back_inserter(result.Mutations));
    result.State = std::move(check.State);
  }
  return result;
}

// Works on copies and appends to `out` only after storing, so a failure leaves the caller's state
// and mutations untouched.
platform::Result<HashState> Processor::decodeSnapshot(const platform::Context& ctx, const OXPatchName& name,
                                                      const SyncdSnapshot& snapshot, const HashState& initial,
                                                      bool validateMACs, std::vector<Mutation>& out,
                                                      const StepHandler& step) {
  // Only the version is replaced; the hash carried over from `initial` is what updateHash goes on
  // from.
  HashState state = initial;
  state.Version = snapshot.version().version();

  // Records are wrapped as SET mutations so that updateHash and decodeMutations serve snapshots
  // and patches alike. The operation also goes into the content MAC, so it has to be set before
  // decoding.
  SyncdMutations mutations;
  mutations.Reserve(snapshot.records_size());
  for (const auto& record : snapshot.records()) {
    SyncdMutation* m = mutations.Add();
    m->set_operation(OXWebProtobufsServerSync::SyncdMutation::SET);
    *m->mutable_record() = record;
  }
  // A snapshot only adds: nothing came before it.
  auto warnings = state.updateHash(mutations, [](std::string_view, int) -> platform::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  });
  if (!warnings) return platform::Fail(platform::Wrapf(warnings.error(), "failed to update state hash: %w"));

  // The MAC is computed over the updated state, so this check can't move ahead of updateHash.
  if (validateMACs) {
    auto keys = validateSnapshotMAC(ctx, name, state, snapshot.keyid().id(), snapshot.mac());
    if (!keys) {
      logWarnings(name, *warnings);
      return platform::Fail(platform::Wrapf(keys.error(), "failed to verify snapshot: %w"));
    }
  }

  patchOutput output;
  if (auto st = decodeMutations(ctx, mutations, output, validateMACs, state.Version); !st) {
    return platform::Fail(
        platform::Wrapf(st.error(), "failed to decode snapshot of v" + std::to_string(state.Version) + ": %w"));
  }
  if (auto st = storeStep(ctx, name, state, output, step); !st) return platform::Fail(st.error());
  std::move(output.mutations.begin(), output.mutations.end(), std::back_inserter(out));
  return state;
}

// Computes the state after `patch` and checks it without decrypting or storing anything. The
// result's State may be used only when Err is unset. Warnings are handed back, since the caller
// logs them just when the check fails.
Processor::patchCheck Processor::validatePatch(const platform::Context& ctx, const OXPatchName& name,
                                               const SyncdPatch& patch, const HashState& current,
                                               bool validateMACs) {
  patchCheck check;
  check.State = current;
  check.State.Version = patch.version().version();
  const std::string version = std::to_string(check.State.Version);

  const SyncdMutations& mutations = patch.mutations();
  auto appState = Store->AppState();
  // Finds the value MAC that the mutation at `position` replaces, searching backwards so that the
  // nearest earlier mutation of the index wins. With SET A, REMOVE A, SET A, position 1 gets the
  // value MAC of position 0, position 2 gets none because A was just removed, and position 0 falls
  // through to the store.
  auto prevSetValueMAC = [&](std::string_view indexMAC, int position) -> platform::Result<std::optional<std::string>> {
    for (int i = position - 1; i >= 0; --i) {
      const SyncdMutation& earlier = mutations.Get(i);
      if (earlier.record().index().blob() != indexMAC) continue;
      if (earlier.operation() != OXWebProtobufsServerSync::SyncdMutation::SET) return std::optional<std::string>();
      auto valueMAC = valueMACOf(earlier, i);
      if (!valueMAC) return platform::Fail(valueMAC.error());
      return std::optional<std::string>(*valueMAC);
    }
    // The store still reflects the previous patch here, as this patch's MACs are written later by
    // storeStep.
    return appState->GetAppStateMutationMAC(ctx, name, indexMAC);
  };
  auto warnings = check.State.updateHash(mutations, prevSetValueMAC);
  if (!warnings) {
    check.Err = platform::Wrapf(warnings.error(), "failed to update state hash: %w");
    return check;
  }
  check.Warnings = std::move(*warnings);

  if (validateMACs) {
    // The snapshot MAC vouches for the whole state after the patch, the patch MAC below for the
    // patch itself. Both use the keys found by the patch's key ID.
    auto keys = validateSnapshotMAC(ctx, name, check.State, patch.keyid().id(), patch.snapshotmac());
    if (!keys) {
      check.Err = keys.error();
      return check;
    }
    auto patchMAC = generatePatchMAC(patch, name, keys->PatchMAC, check.State.Version);
    if (!patchMAC) {
      check.Err = platform::Wrapf(patchMAC.error(), "failed to verify patch v" + version + ": %w");
      return check;
    }
    if (!platform::crypto::Equal(*patchMAC, patch.patchmac())) {
      check.Err = platform::Wrapf(ErrPatchMACMismatch, "failed to verify patch v" + version + ": %w");
    }
  }
  return check;
}

// Expects a state whose hash and version are already updated. Returns the expanded keys so that
// validatePatch can go on to the patch MAC without looking them up again.
platform::Result<ExpandedAppStateKeys> Processor::validateSnapshotMAC(const platform::Context& ctx,
                                                                      const OXPatchName& name, const HashState& state,
                                                                      std::string_view keyID,
                                                                      std::string_view expected) {
  const std::string version = std::to_string(state.Version);
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys) {
    return platform::Fail(platform::Wrapf(
        keys.error(), "failed to get key " + UpperHex(keyID) + " to verify patch v" + version + " MACs: %w"));
  }
  if (!platform::crypto::Equal(state.generateSnapshotMAC(name, keys->SnapshotMAC), expected)) {
    return platform::Fail(platform::Wrapf(ErrLTHashMismatch, "failed to verify patch v" + version + ": %w"));
  }
  return keys;
}

// Stops at the first mutation that fails. `out` is then partly filled, and both callers drop it
// without storing.
platform::Status Processor::decodeMutations(const platform::Context& ctx, const SyncdMutations& mutations,
                                            patchOutput& out, bool validateMACs, uint64_t patchVersion) {
  for (int i = 0; i < mutations.size(); ++i) {
    const SyncdMutation& mutation = mutations.Get(i);
    auto decoded = decodeMutation(ctx, mutation, i, validateMACs);
    if (!decoded) return platform::Fail(decoded.error());
    if (mutation.operation() == OXWebProtobufsServerSync::SyncdMutation::REMOVE) {
      out.RemoveMAC(decoded->IndexMAC);
    } else if (mutation.operation() == OXWebProtobufsServerSync::SyncdMutation::SET) {
      out.AddMAC(decoded->IndexMAC, decoded->ValueMAC);
    }
    // The version of the step that carried the mutation, distinct from Mutation.Version, which
    // comes from the decrypted data.
    decoded->PatchVersion = patchVersion;
    out.mutations.push_back(std::move(*decoded));
  }
  return platform::Ok();
}

// Goes from the outside in: lengths, content MAC, decryption, parsing, index MAC, JSON index. The
// key is looked up by the mutation's own key ID, not by that of the patch.
platform::Result<Mutation> Processor::decodeMutation(const platform::Context& ctx, const SyncdMutation& mutation,
                                                     int position, bool validateMACs) {
  const std::string number = mutationNumber(position);
  const std::string& keyID = mutation.record().keyid().id();
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys) {
    return platform::Fail(
        platform::Wrapf(keys.error(), "failed to get key " + UpperHex(keyID) + " to decode mutation: %w"));
  }

  // The value blob is vector, cipher text and value MAC; the index blob is the index MAC.
  const std::string& blob = mutation.record().value().blob();
  const std::string& indexMAC = mutation.record().index().blob();
  // Needed even without MAC checks: it keeps the subtraction below from wrapping around on a short
  // blob.
  if (blob.size() < kIVSize + kMACSize) {
    return platform::Fail("failed to decode mutation " + number + ": value blob is " + std::to_string(blob.size()) +
                          " bytes long, too short for a vector and a value MAC");
  }
  if (indexMAC.size() != kMACSize) {
    return platform::Fail("failed to decode mutation " + number + ": index MAC is " +
                          std::to_string(indexMAC.size()) + " bytes long, not " + std::to_string(kMACSize));
  }
  // Both views point into the mutation's blob. A blob of kIVSize + kMACSize + 32 bytes gives 48
  // bytes of content, 16 of vector and 32 of cipher text.
  const std::string_view content = std::string_view(blob).substr(0, blob.size() - kMACSize);
  const std::string_view valueMAC = std::string_view(blob).substr(blob.size() - kMACSize);

  if (validateMACs &&
      !platform::crypto::Equal(generateContentMAC(mutation.operation(), content, keyID, keys->ValueMAC), valueMAC)) {
    return platform::Fail(platform::Wrapf(ErrContentMACMismatch, "failed to verify mutation " + number + ": %w"));
  }

  auto plaintext = util::cbcutil::Decrypt(keys->ValueEncryption, content.substr(0, kIVSize), content.substr(kIVSize));
  if (!plaintext) {
    return platform::Fail(platform::Wrapf(plaintext.error(), "failed to decrypt mutation " + number + ": %w"));
  }
  OXWebProtobufSyncAction::SyncActionData data;
  if (!data.ParseFromString(*plaintext)) {
    return platform::Fail(platform::Wrapf(platform::Error("invalid SyncActionData"),
                                          "failed to unmarshal mutation " + number + ": %w"));
  }
  // This MAC is taken over the plain index, so it can be checked only after decryption. It ties
  // the index MAC, under which the value MAC is stored, to the index actually decrypted.
  if (validateMACs && !platform::crypto::Equal(platform::crypto::HmacSha256(keys->Index, data.index()), indexMAC)) {
    return platform::Fail(platform::Wrapf(ErrIndexMACMismatch, "failed to verify mutation " + number + ": %w"));
  }

  Mutation out;
  if (auto st = platform::json::Unmarshal(data.index(), out.Index); !st) {
    return platform::Fail(platform::Wrapf(st.error(), "failed to unmarshal index of mutation " + number + ": %w"));
  }
  out.KeyID = keyID;
  out.Operation = mutation.operation();
  // A missing value is no error: mutable_value() then creates an empty one.
  out.Action = std::move(*data.mutable_value());
  out.Version = data.version();
  out.IndexMAC = indexMAC;
  out.ValueMAC = std::string(valueMAC);
  return out;
}

platform::Status Processor::storeMACs(const platform::Context& ctx, const OXPatchName& name, const HashState& state,
                                      const patchOutput& out) {
  auto appState = Store->AppState();
  if (auto st = appState->PutAppStateVersion(ctx, name, state.Version, state.Hash); !st) {
    return platform::Fail(platform::Wrapf(st.error(), "failed to update app state version in the database: %w"));
  }
  // Has to run before the insert below, or an index removed and set again in one patch would lose
  // its new value MAC.
  if (auto st = appState->DeleteAppStateMutationMACs(ctx, name, out.removedIndexMACs); !st) {
    return platform::Fail(
        platform::Wrapf(st.error(), "failed to remove deleted mutation MACs from the database: %w"));
  }
  if (auto st = appState->PutAppStateMutationMACs(ctx, name, state.Version, out.addedMACs); !st) {
    return platform::Fail(platform::Wrapf(st.error(), "failed to insert added mutation MACs to the database: %w"));
  }
  return platform::Ok();
}

// Runs step.Apply and storeMACs as one unit of work. If Apply fails, the version and MACs aren't
// written and its error is returned as it is.
platform::Status Processor::storeStep(const platform::Context& ctx, const OXPatchName& name, const HashState& state,
                                      const patchOutput& out, const StepHandler& step) {
  auto buffer = Store->EventBuffer();
  // Uses `tx`, not `ctx`, so that Apply and the MAC writes run in the context the buffer hands
  // over.
  auto work = [&](const platform::Context& tx) -> platform::Status {
    if (step.Apply) {
      if (auto st = step.Apply(tx, out.mutations); !st) return st;
    }
    return storeMACs(tx, name, state, out);
  };
  platform::Status st = buffer ? buffer->DoDecryptionTxn(ctx, work) : work(ctx);
  // Called after the work has returned successfully, outside of it, so Stored never runs for a
  // failed step.
  if (st && step.Stored) step.Stored();
  return st;
}

void Processor::logWarnings(const OXPatchName& name, const std::vector<platform::Error>& warnings) const {
  if (warnings.empty()) return;
  Log->Warnf("Warnings while updating hash for {}: {}", name, binary::ErrorList(warnings).Text());
}

}  // namespace kolvanic::appstate
