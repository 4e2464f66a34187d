/*
 * Keeps a logger in a context as a shared const object, under a key only this file can name.
 */
#include "platform/log/context_logger.h"

namespace platform::log {

namespace {
const ContextKey<const Logger> kLoggerKey;
}

Context WithLogger(const Context& ctx, Logger logger) {
  return WithValue(ctx, kLoggerKey, std::make_shared<const Logger>(std::move(logger)));
}

std::shared_ptr<const Logger> LoggerFrom(const Context& ctx) { return ctx.Value(kLoggerKey); }

}  // namespace platform::log
