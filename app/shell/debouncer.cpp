#include "app/shell/debouncer.h"

namespace app::shell {

namespace {
platform::mainloop::Timers& ProcessTimers() {
  static platform::mainloop::LoopTimers timers;
  return timers;
}
// Runs `action` and keeps it alive until its run has ended: a coroutine
// lambda's captures live in the lambda object, not in the coroutine.
platform::mainloop::Task<> RunOwned(Debouncer::Action action) {
  auto run = action();
  co_await run;
}
}  // namespace

Debouncer::Debouncer(std::chrono::milliseconds delay, platform::mainloop::Timers* timers)
    : delay_(delay), timers_(timers ? timers : &ProcessTimers()) {}

void Debouncer::schedule(Action action) {
  if (pending_) timers_->Cancel(pending_);  // a fired or unknown id is ignored
  // The run holds only its action, so it outlives the debouncer if need be.
  pending_ = timers_->After(delay_, [action = std::move(action)] {
    platform::mainloop::TaskScope::Process().Spawn(RunOwned(action));
  });
}

void Debouncer::cancel() {
  if (pending_) timers_->Cancel(pending_);
  pending_ = 0;
}

}  // namespace app::shell
