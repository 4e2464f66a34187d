// Reads the input as a fatal-recovery answer of the primary device: the
// snapshot is gunzipped when the answer says so, parsed, and processed into
// mutations with a fixed key on a store that keeps nothing.
#include <cstdint>
#include <memory>
#include <string>

#include "kolvanic/appstate/processor.h"
#include "kolvanic/appstate/recovery.h"
#include "kolvanic/store/device.h"
#include "kolvanic/store/store.h"

namespace {

// Every key ID has the same key.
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
  appstate::SyncdSnapshotFatalRecoveryResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto recovery = appstate::ParseRecovery(response);
  if (!recovery) return 0;
  auto device = std::make_shared<kolvanic::store::Device>();
  device->SetAllStores(std::make_shared<FixedKeyStore>());
  appstate::Processor proc(device, nullptr);
  (void)proc.ProcessRecovery(platform::Context(), *recovery);
  return 0;
}
