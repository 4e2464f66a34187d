// The collection node of an app-state fetch answer, parsed into its optional
// snapshot and its patches, with external blobs downloaded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/appstate/keys.h"
#include "kolvanic/binary/node.h"
#include "kolvanic/proto/oxServerSync/OXWebProtobufsServerSync.pb.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::appstate {

using OXWebProtobufsServerSync::ExternalBlobReference;
using OXWebProtobufsServerSync::SyncdSnapshot;

struct PatchList {
  OXPatchName Name;
  bool HasMorePatches = false;
  std::vector<OXWebProtobufsServerSync::SyncdPatch> Patches;
  std::optional<SyncdSnapshot> Snapshot;
};

// Fetches the bytes an external blob reference points to.
using DownloadExternalFunc =
    std::function<platform::Result<std::string>(const platform::Context& ctx, const ExternalBlobReference& ref)>;

// Parses a "collection" node. `download` must be given when the node has a
// snapshot; without it the external mutations of patches are not fetched.
// A failure of the snapshot or a patch gives no list; errors of the node's
// attributes come as one error list beside the parsed list.
std::pair<std::optional<PatchList>, std::optional<platform::Error>> ParsePatchList(
    const platform::Context& ctx, const binary::Node& node, const DownloadExternalFunc& download);

// The steps of ParsePatchList.
platform::Result<std::optional<SyncdSnapshot>> parseSnapshotInternal(const platform::Context& ctx,
                                                                     const binary::Node& collection,
                                                                     const DownloadExternalFunc& download);
platform::Result<std::vector<OXWebProtobufsServerSync::SyncdPatch>> parsePatchListInternal(
    const platform::Context& ctx, const binary::Node& collection, const DownloadExternalFunc& download);

}  // namespace kolvanic::appstate
