// Decodes the input as the frame form (flag byte and node) of a "collection" node of an app-state
// fetch answer, parses its patch list and decodes it with a fixed key, with
// and without MAC checks. The download function of this target answers an
// external blob reference with the bytes of its media key field, so that one
// input carries the snapshot and external mutations too. Seeds: the
// collection fixtures of kolvanic/appstate/testdata/collections.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kolvanic/appstate/patchlist.h"
#include "kolvanic/appstate/processor.h"
#include "kolvanic/binary/codec.h"
#include "kolvanic/store/device.h"
#include "kolvanic/store/store.h"

namespace {

// Every key ID has the same key; the app-state records are not kept.
class FixedKeyStore : public kolvanic::store::NoopStore {
 public:
  platform::Result<std::optional<kolvanic::store::AppStateSyncKey>> GetAppStateSyncKey(const platform::Context&,
                                                                                       std::string_view) override {
    return std::optional<kolvanic::store::AppStateSyncKey>(kolvanic::store::AppStateSyncKey{"app state key one", "", 1});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace appstate = kolvanic::appstate;
  auto unpacked = kolvanic::binary::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!unpacked) return 0;
  auto node = kolvanic::binary::Unmarshal(*unpacked);
  if (!node) return 0;
  platform::Context ctx;
  auto download = [](const platform::Context&,
                     const appstate::ExternalBlobReference& ref) -> platform::Result<std::string> {
    return ref.mediakey();
  };
  auto [list, err] = appstate::ParsePatchList(ctx, *node, download);
  if (!list) return 0;
  auto device = std::make_shared<kolvanic::store::Device>();
  device->SetAllStores(std::make_shared<FixedKeyStore>());
  appstate::Processor proc(device, nullptr);
  (void)proc.GetMissingKeyIDs(ctx, *list);
  (void)proc.DecodePatches(ctx, *list, appstate::HashState{}, true);
  (void)proc.DecodePatches(ctx, *list, appstate::HashState{}, false);
  return 0;
}
