// What a main-thread component uses where its options leave a facility out:
// real timers on the main context, and GLib's log for its system log lines.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/mainloop/timers.h"

namespace platform::mainloop {

// `given`, or real timers made into `own` when none is given.
Timers* TimersOrOwn(Timers* given, std::unique_ptr<Timers>& own);

// One line of the system log: GLib's log, domain "Orvane", level message.
void SystemLog(std::string_view line);
// `given`, or SystemLog when none is given.
std::function<void(std::string_view)> SystemLogOr(std::function<void(std::string_view)> given);

}  // namespace platform::mainloop
