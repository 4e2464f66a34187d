// Server notifications: the encryption notification that reports how many
// one-time pre-keys the server still holds, and tops them up when few are left.
#include "kolvanic/client.h"

namespace kolvanic {

using binary::Node;

void Client::handleNotification(const platform::Context& ctx, const Node& node) {
  const std::string type = node.AttrGetter().OptionalString("type");
  if (type == "encrypt") {
    handleEncryptNotification(ctx, node);
    return;
  }
  Log->Debugf("Unhandled notification with type {}", type);
}

void Client::handleEncryptNotification(const platform::Context& ctx, const Node& node) {
  auto [count, found] = node.GetOptionalChildByTag("count");
  if (!found) return;  // other encryption notifications (identity changes) are not handled here
  auto ag = count.AttrGetter();
  const int64_t left = ag.Int("value");
  if (!ag.OK()) {
    Log->Warnf("Didn't get number of OTKs left in encryption notification {}", node.String());
    return;
  }
  Log->Infof("Got prekey count from server: {}", left);
  if (left < signal::preKeyMinimum) preKeys().uploadPreKeys(ctx, false);
}

}  // namespace kolvanic
