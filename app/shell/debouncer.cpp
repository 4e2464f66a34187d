#include "app/shell/debouncer.h"

namespace app::shell {

namespace {
platform::mainloop::Timers& ProcessTimers() {
  static platform::mainloop::LoopTimers timers;
  return timers;
}
}  // namespace

Debouncer::Debouncer(std::chrono::milliseconds delay, platform::mainloop::Timers* timers)
    : delay_(delay), timers_(timers ? timers : &ProcessTimers()) {}

void Debouncer::schedule(Action action) {
  if (pending_) timers_->Cancel(pending_);  // a fired or unknown id is ignored
  // The run holds only its action, so it outlives the debouncer if need be.
  pending_ = timers_->After(delay_, [action = std::move(action)] {
    auto run = action();
    run.Detach();
  });
}

}  // namespace app::shell
