// The Secret Service (the desktop keyring over the session bus) as the key
// store sees it. Only this folder includes this header.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::keystore::detail {

// True when a session bus address is known without starting a bus:
// DBUS_SESSION_BUS_ADDRESS is set or $XDG_RUNTIME_DIR/bus exists.
bool SessionBusKnown();

// The key text kept in the keyring, none when there is no such item. Each
// exchange gives up after `timeout` (the keyring may be absent or hang).
Result<std::optional<std::string>> SecretLookup(std::chrono::milliseconds timeout);
Status SecretStore(std::string_view key_text, std::chrono::milliseconds timeout);

}  // namespace platform::keystore::detail
