/*
 * Picks the caller's timers or log sink when given, else a default one.
 */
#include "platform/mainloop/fallbacks.h"

#include <glib.h>

namespace platform::mainloop {

Timers* TimersOrOwn(Timers* given, std::unique_ptr<Timers>& own) {
  if (given) return given;
  own = std::make_unique<LoopTimers>();
  return own.get();
}

void SystemLog(std::string_view line) {
  // The precision bounds the read, as a string_view need not end in a null.
  g_log("Orvane", G_LOG_LEVEL_MESSAGE, "%.*s", static_cast<int>(line.size()), line.data());
}

std::function<void(std::string_view)> SystemLogOr(std::function<void(std::string_view)> given) {
  if (given) return given;
  return SystemLog;
}

}  // namespace platform::mainloop
