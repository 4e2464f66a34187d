// A structured logger carried by a cancellation context, for code that logs
// on behalf of whoever called it.
#pragma once

#include <memory>

#include "platform/base/context.h"
#include "platform/log/log.h"

namespace platform::log {

// A context that carries `logger`.
Context WithLogger(const Context& ctx, Logger logger);
// The logger `ctx` carries, or null.
std::shared_ptr<const Logger> LoggerFrom(const Context& ctx);

}  // namespace platform::log
