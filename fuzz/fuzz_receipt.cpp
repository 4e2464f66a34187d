// Reads the input as a received frame (flag byte, maybe compressed) and as a
// bare node, and parses a decoded node as a receipt, a grouped one's entries
// included, for a client whose account is 1:2@zdr. Seeds:
// fuzz/seeds/fuzz_receipt (the nodes of the receipt tests).
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/node_input.h"
#include "kolvanic/binary/codec.h"
#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"

namespace {

kolvanic::Client& client() {
  static const std::unique_ptr<kolvanic::Client> c = [] {
    auto device = std::make_shared<kolvanic::store::Device>();
    device->SetID(kolvanic::types::JID{"1", 0, 2, 0, std::string(kolvanic::types::ZedadoradServer)});
    return kolvanic::Client::NewClient(device);
  }();
  return *c;
}

void check(std::string_view body) {
  auto n = kolvanic::binary::Unmarshal(body);
  if (!n) return;
  kolvanic::ClientTestPeer peer(client());
  auto parsed = peer.parseReceipt(*n);
  // The grouped entries are read as the handler reads them; no handler is registered.
  for (const auto& participants : parsed.grouped) (void)peer.handleGroupedReceipt(parsed.receipt, participants);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CheckNodeInput(data, size, check); }
