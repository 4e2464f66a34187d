// Steps whose features this build does not have yet: each fails with
// "not available yet" or does nothing, rather than pretending to succeed.
#include "core/core.h"

namespace core {
// The encrypted device's start that the connection code runs.
void Core::connectE2EE(const platform::Context& ctx) {
  if (!deps_.encryptedClients) return;  // no encrypted transport in this build
  auto protocol = client();
  auto made = deps_.encryptedClients(ctx, protocol);
  if (!made) {
    log_.Error("Failed to connect E2EE", {platform::log::Err(made.error())});
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (cli_ == protocol) {  // still the same connection
      e2ee_ = std::move(*made);
      return;
    }
  }
  if (*made) (*made)->Disconnect();
}
platform::Status Core::deleteE2EEDevice(const platform::Context&) { return Fail(ErrNotAvailable); }
// No call-log records exist yet.
void Core::callNotificationHook(const platform::log::Record&) {}
}  // namespace core
