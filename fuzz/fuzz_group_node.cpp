// Decodes the input as a received frame (flag byte, maybe compressed) and as
// a bare node, and reads a decoded node as a group node, a group notification
// (with group 1 cached, so joins and leaves change the cache) and both kinds
// of device list. Seeds: fuzz/seeds/fuzz_group_node (the nodes of the group
// and device-list tests).
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/node_input.h"
#include "kolvanic/binary/codec.h"
#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"

namespace {

using kolvanic::types::JID;

kolvanic::Client& client() {
  static const std::unique_ptr<kolvanic::Client> c = [] {
    auto device = std::make_shared<kolvanic::store::Device>();
    device->SetID(JID{"1", 0, 2, 0, std::string(kolvanic::types::ZedadoradServer)});
    return kolvanic::Client::NewClient(device);
  }();
  return *c;
}

void check(std::string_view body) {
  auto n = kolvanic::binary::Unmarshal(body);
  if (!n) return;
  kolvanic::ClientTestPeer c(client());
  {
    // Created groups would pile up over a long run: start each input afresh.
    c.groupCache().Clear();
    const JID lid{"5", 0, 0, 0, std::string(kolvanic::types::HiddenUserServer)};
    c.groupCache().Put(JID{"1", 0, 0, 0, std::string(kolvanic::types::GroupServer)},
                       std::make_shared<kolvanic::groupMetaCache>(kolvanic::groupMetaCache{"lid", false, {lid}}));
  }
  (void)c.parseGroupNode(*n);
  (void)c.parseGroupNotification(*n);
  for (std::string_view server : {kolvanic::types::DefaultUserServer, kolvanic::types::HiddenUserServer}) {
    const JID user{"7", 0, 0, 0, std::string(server)};
    (void)kolvanic::parseDeviceList(user, *n);
    (void)kolvanic::parseDVDeviceList(user, *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CheckNodeInput(data, size, check); }
