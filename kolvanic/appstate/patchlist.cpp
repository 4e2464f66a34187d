/*
 * Turns a collection node into a PatchList. The snapshot is handled first and the patches second,
 * and both parsers can call the download function for data kept outside the node. The first
 * failure in either ends the parse without a list, while attribute errors are gathered and
 * returned beside the finished list.
 */
#include "kolvanic/appstate/patchlist.h"

namespace kolvanic::appstate {

namespace {

// Gives null when the node holds something other than bytes, such as child nodes or nothing.
const binary::Bytes* bytesOf(const binary::Node& node) { return std::get_if<binary::Bytes>(&node.Content); }

}  // namespace

platform::Result<std::optional<SyncdSnapshot>> parseSnapshotInternal(const platform::Context& ctx,
                                                                     const binary::Node& collection,
                                                                     const DownloadExternalFunc& download) {
  auto [snapshotNode, found] = collection.GetOptionalChildByTag("snapshot");
  const binary::Bytes* content = found ? bytesOf(snapshotNode) : nullptr;
  // A missing snapshot node and one without byte content both count as "no snapshot", which is a
  // success with an empty optional, not an error.
  if (!content) return std::optional<SyncdSnapshot>();
  // The node carries only a reference; the snapshot itself is in the downloaded blob, so two
  // protobuf messages are parsed in turn.
  ExternalBlobReference ref;
  if (!ref.ParseFromString(content->data)) {
    return platform::Fail(platform::Wrapf(platform::Error("invalid ExternalBlobReference"),
                                          "failed to unmarshal snapshot: %w"));
  }
  // Calling an empty std::function would throw, so its absence becomes an ordinary error. It is
  // checked only here because a node without a snapshot can do without the function.
  if (!download) {
    return platform::Fail(
        platform::Wrapf(platform::Error("no download function given"), "failed to download external mutations: %w"));
  }
  auto data = download(ctx, ref);
  if (!data) return platform::Fail(platform::Wrapf(data.error(), "failed to download external mutations: %w"));
  SyncdSnapshot snapshot;
  if (!snapshot.ParseFromString(*data)) {
    return platform::Fail(
        platform::Wrapf(platform::Error("invalid SyncdSnapshot"), "failed to unmarshal mutation list: %w"));
  }
  return std::optional<SyncdSnapshot>(std::move(snapshot));
}

platform::Result<std::vector<OXWebProtobufsServerSync::SyncdPatch>> parsePatchListInternal(
    const platform::Context& ctx, const binary::Node& collection, const DownloadExternalFunc& download) {
  std::vector<OXWebProtobufsServerSync::SyncdPatch> patches;
  auto [patchesNode, found] = collection.GetOptionalChildByTag("patches");
  // No "patches" node gives an empty list, not an error.
  if (!found) return patches;
  const std::vector<binary::Node> children = patchesNode.GetChildren();
  for (size_t i = 0; i < children.size(); ++i) {
    const binary::Node& child = children[i];
    const binary::Bytes* content = bytesOf(child);
    if (child.Tag != "patch" || !content) continue;
    // Counts all children from 1, including skipped ones: if the first child has another tag and
    // the second is a broken patch, the error names patch #2.
    const std::string number = std::to_string(i + 1);
    OXWebProtobufsServerSync::SyncdPatch patch;
    if (!patch.ParseFromString(content->data)) {
      return platform::Fail(
          platform::Wrapf(platform::Error("invalid SyncdPatch"), "failed to unmarshal patch #" + number + ": %w"));
    }
    // Without a download function the patch is kept as received, its external reference still set,
    // so the caller can see that mutations are outstanding.
    if (patch.has_externalmutations() && download) {
      auto data = download(ctx, patch.externalmutations());
      if (!data) return platform::Fail(platform::Wrapf(data.error(), "failed to download external mutations: %w"));
      OXWebProtobufsServerSync::SyncdMutations downloaded;
      if (!downloaded.ParseFromString(*data)) {
        return platform::Fail(
            platform::Wrapf(platform::Error("invalid SyncdMutations"), "failed to unmarshal mutation list: %w"));
      }
      // An external blob is expected to carry mutations, so an empty one fails the whole list
      // rather than passing as a patch without changes.
      if (downloaded.mutations_size() == 0) return platform::Fail("didn't get any mutations from download");
      // The downloaded mutations replace any the patch held inline, without copying; the old ones
      // go away with the temporary message.
      patch.mutable_mutations()->Swap(downloaded.mutable_mutations());
    }
    patches.push_back(std::move(patch));
  }
  return patches;
}

std::pair<std::optional<PatchList>, std::optional<platform::Error>> ParsePatchList(
    const platform::Context& ctx, const binary::Node& node, const DownloadExternalFunc& download) {
  // Runs before the patches, so a snapshot failure is reported without any patch download being
  // started.
  auto snapshot = parseSnapshotInternal(ctx, node, download);
  if (!snapshot) return {std::nullopt, snapshot.error()};
  auto patches = parsePatchListInternal(ctx, node, download);
  if (!patches) return {std::nullopt, patches.error()};
  PatchList list;
  list.Snapshot = std::move(*snapshot);
  list.Patches = std::move(*patches);
  auto ag = node.AttrGetter();
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  // The getter's error is taken last, after both attributes have been read; braced initialisers
  // are evaluated from left to right.
  return {std::move(list), ag.Error()};
}

}  // namespace kolvanic::appstate
