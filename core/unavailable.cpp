// Steps whose features this build does not have yet: each fails with
// "not available yet" or does nothing, rather than pretending to succeed.
#include "core/core.h"

namespace core {
// No call-log records exist yet.
void Core::callNotificationHook(const platform::log::Record&) {}
}  // namespace core
