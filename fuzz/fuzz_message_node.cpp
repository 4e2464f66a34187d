// Decodes the input as a received frame (flag byte, maybe compressed) and as
// a bare node, and reads a decoded node as a received message: its details
// and its source with the participant optional, for a client whose account
// is 1:2@zdr and 77@lid. Seeds: fuzz/seeds/fuzz_message_node (the nodes of
// the message parsing tests).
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
    device->SetLID(kolvanic::types::JID{"77", 0, 0, 0, std::string(kolvanic::types::HiddenUserServer)});
    return kolvanic::Client::NewClient(device);
  }();
  return *c;
}

void check(std::string_view body) {
  auto n = kolvanic::binary::Unmarshal(body);
  if (!n) return;
  (void)kolvanic::ClientTestPeer(client()).parseMessageInfo(*n);
  (void)kolvanic::ClientTestPeer(client()).parseMessageSource(*n, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CheckNodeInput(data, size, check); }
