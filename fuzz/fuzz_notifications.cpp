// Reads the input as a received frame (flag byte, maybe compressed) and as a
// bare node, and hands a decoded node to the notification parsers: the media
// retry answer, the group change, the channel live updates, and the JSON of
// each "update" child. The whole input is also read as such a JSON text.
// Seeds: fuzz/seeds/fuzz_notifications (nodes and JSON texts of the
// notification tests).
#include <cstdint>
#include <memory>
#include <string_view>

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

void mex(std::string_view json) { (void)kolvanic::parseMexUpdate(json, {}); }

void check(std::string_view body) {
  auto n = kolvanic::binary::Unmarshal(body);
  if (!n) return;
  kolvanic::ClientTestPeer c(client());
  // Created groups would pile up over a long run: start each input afresh.
  c.groupCache().Clear();
  (void)kolvanic::parseMediaRetryNotification(*n);
  (void)c.parseGroupNotification(*n);
  (void)c.parseNewsletterMessages(*n);
  (void)c.parseNewsletterMessages(n->GetChildByTag("live_updates"));
  for (const auto& update : n->GetChildrenByTag("update")) {
    if (const auto* bytes = std::get_if<kolvanic::binary::Bytes>(&update.Content)) mex(bytes->data);
    if (const auto* text = std::get_if<std::string>(&update.Content)) mex(*text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto body = kolvanic::binary::Unpack(input)) check(*body);
  check(input);
  mex(input);
  return 0;
}
