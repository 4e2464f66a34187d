// Runs an action once a burst of triggers has settled: every schedule()
// cancels the run that is waiting and starts the wait again, so the action
// runs only after a whole delay without a further trigger. An action that has
// begun is never stopped; a trigger during it starts a fresh wait at once.
// Main thread only. Destroying the debouncer does not cancel a waiting run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/mainloop/task.h"
#include "platform/mainloop/env.h"

namespace app::shell {

class Debouncer {
 public:
  using Action = std::function<platform::mainloop::Task<>()>;

  // `env`: where the wait runs.
  Debouncer(platform::mainloop::Env& env, std::chrono::milliseconds delay);

  void schedule(Action action);
  // Drops the run that is waiting, if any; a run that has begun goes on.
  void cancel();
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  std::chrono::milliseconds delay_;
  platform::mainloop::Env& env_;
  platform::mainloop::Env::Id pending_ = 0;
};

}  // namespace app::shell
