// Inflates the input as a history-sync blob under a bound, parses it, and runs
// the storing steps on a client over a store that keeps nothing. Seeds:
// fuzz/seeds/fuzz_history_sync (compressed blobs like those of the
// history-sync tests).
#include <cstdint>
#include <memory>
#include <string_view>

#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/proto/oxHistorySync/OXHistorySync.pb.h"

namespace {

using kolvanic::types::JID;

kolvanic::Client& client() {
  static const std::unique_ptr<kolvanic::Client> c = [] {
    auto device = std::make_shared<kolvanic::store::Device>();
    auto noop = std::make_shared<kolvanic::store::NoopStore>();
    device->Bind(noop, noop, noop);
    device->SetID(JID{"1", 0, 2, 0, std::string(kolvanic::types::DefaultUserServer)});
    return kolvanic::Client::NewClient(device);
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kBound = size_t{4} << 20;
  auto blob = kolvanic::parseHistorySyncBlob(std::string_view(reinterpret_cast<const char*>(data), size), kBound);
  if (!blob) return 0;
  if ((*blob)->ByteSizeLong() > kBound) __builtin_trap();
  kolvanic::ClientTestPeer c(client());
  // Each input starts from the same device record.
  client().Store->LIDMigrationTimestamp = 0;
  client().Store->CompanionMetaNonce.clear();
  c.storeHistorySyncData(platform::Background(), **blob);
  return 0;
}
