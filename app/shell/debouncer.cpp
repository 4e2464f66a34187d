#include "app/shell/debouncer.h"

namespace app::shell {

namespace {
// Runs `action` and keeps it alive until its run has ended: a coroutine
// lambda's captures live in the lambda object, not in the coroutine.
platform::mainloop::Task<> RunOwned(Debouncer::Action action) {
  auto run = action();
  co_await run;
}
}  // namespace

Debouncer::Debouncer(platform::mainloop::Env& env, std::chrono::milliseconds delay) : delay_(delay), env_(env) {}

void Debouncer::schedule(Action action) {
  if (pending_) env_.cancel(pending_);  // a fired or unknown id is ignored
  // The run holds only its action, so it outlives the debouncer if need be.
  pending_ = env_.after(delay_, [action = std::move(action)] {
    platform::mainloop::TaskScope::Process().Spawn(RunOwned(action));
  });
}

void Debouncer::cancel() {
  if (pending_) env_.cancel(pending_);
  pending_ = 0;
}

}  // namespace app::shell
