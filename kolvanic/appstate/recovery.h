// App-state recovery snapshots: a whole collection in plain form from the
// account's primary device, gunzipped within a fixed bound.
#pragma once

#include <cstddef>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxSyncdSnapshotRecovery/OXWebProtobufsSyncdSnapshotRecovery.pb.h"
#include "platform/base/error.h"

namespace kolvanic::appstate {

using OXWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery;
using SyncdSnapshotFatalRecoveryResponse =
    OXE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult_CompanionSyncdSnapshotFatalRecoveryResponse;

// A compressed snapshot may inflate to at most this many bytes.
inline constexpr size_t MaxRecoverySnapshotSize = 64 << 20;

// The snapshot of a fatal-recovery answer, gunzipped when it says it is compressed.
platform::Result<SyncdSnapshotRecovery> ParseRecovery(const SyncdSnapshotFatalRecoveryResponse& response);

// The gzip data inflated (every member), failing past `limit` bytes.
platform::Result<std::string> gunzip(std::string_view data, size_t limit);

}  // namespace kolvanic::appstate
