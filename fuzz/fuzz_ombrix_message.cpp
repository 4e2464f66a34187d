// Decodes the input as a message of the format without a Zedadorad
// configuration, unwraps it, and runs the client's own parts of it (secret,
// sender key, protocol messages with placeholder resends, key shares and LID
// sync payloads) on a client over a store that keeps nothing, as the
// account's main device would send them. Seeds: fuzz/seeds/fuzz_ombrix_message
// (the messages of the unwrapping and protocol-message tests).
#include <cstdint>
#include <memory>
#include <string_view>

#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"

namespace {

using kolvanic::types::JID;

kolvanic::Client& client() {
  static const std::unique_ptr<kolvanic::Client> c = [] {
    auto device = std::make_shared<kolvanic::store::Device>();
    auto noop = std::make_shared<kolvanic::store::NoopStore>();
    device->Bind(noop, noop, noop);
    device->SetID(JID{"1", 0, 2, 0, std::string(kolvanic::types::DefaultUserServer)});
    device->SetLID(JID{"77", 0, 2, 0, std::string(kolvanic::types::HiddenUserServer)});
    return kolvanic::Client::NewClient(device);
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = std::make_shared<OXE2E::Message>();
  if (!message->ParseFromArray(data, static_cast<int>(size))) return 0;
  kolvanic::events::Message ev;
  ev.RawMessage = message;
  ev.UnwrapRaw();
  kolvanic::ClientTestPeer c(client());
  // Nothing takes from the history queue here: keep it from filling up.
  while (c.historySyncNotifications().TryPop()) {
  }
  c.historySyncHandlerStarted() = true;
  for (bool group : {false, true}) {
    kolvanic::types::MessageInfo info;
    info.IsGroup = group;
    info.Chat = group ? JID{"120-1", 0, 0, 0, std::string(kolvanic::types::GroupServer)}
                      : JID{"1", 0, 0, 0, std::string(kolvanic::types::DefaultUserServer)};
    info.Sender = JID{"1", 0, 0, 0, std::string(kolvanic::types::DefaultUserServer)};
    info.IsFromMe = true;
    info.ID = "FUZZ";
    info.Category = "peer";
    (void)c.processProtocolParts(platform::Background(), info, *message);
    while (c.historySyncNotifications().TryPop()) {
    }
  }
  return 0;
}
