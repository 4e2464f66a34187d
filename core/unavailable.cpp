// Operations whose features this build does not have yet. Each fails with
// "not available yet" rather than pretending to succeed.
#include "core/core.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Raw;

namespace {
std::unexpected<platform::Error> NotAvailable() { return Fail(ErrNotAvailable); }
}  // namespace

Result<std::string> Core::marketplaceListingURL(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::sendMedia(const platform::Context&, const std::string&, const std::vector<std::string>&) { return NotAvailable(); }
Status Core::editMessage(const platform::Context&, const std::string&, const std::string&, const std::string&) { return NotAvailable(); }
Status Core::react(const platform::Context&, const std::string&, const std::string&, const std::string&) { return NotAvailable(); }
Status Core::unsend(const platform::Context&, const std::string&, const std::string&) { return NotAvailable(); }
Status Core::setPinned(const platform::Context&, const std::string&, const std::string&, bool) { return NotAvailable(); }

}  // namespace core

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
