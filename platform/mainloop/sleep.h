// A task's pause: `Sleep pause{env, duration}; co_await pause;` resumes the
// task after `duration`. A task cancelled while it pauses takes its timer
// back, so nothing stays armed for a task that is gone.
#pragma once

#include <coroutine>
#include <cstdint>
#include <type_traits>

#include "platform/mainloop/env.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/timers.h"

namespace platform::mainloop {

struct Sleep {
  Sleep(Env& env, Timers::Duration d) : timers(&env.timers()), duration(d) {}
  Sleep(Timers* t, Timers::Duration d) : timers(t), duration(d) {}

  Timers* timers;
  Timers::Duration duration;

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto id = timers->After(duration, [resume = Resumer(h)] { resume(); });
    if constexpr (std::is_base_of_v<detail::PromiseBase, P>) {
      detail::PromiseBase& p = h.promise();
      p.unwait = [](void* target, uint64_t timer) { static_cast<Timers*>(target)->Cancel(timer); };
      p.unwaitTarget = timers;
      p.unwaitId = id;
    }
  }
  void await_resume() const noexcept {}
};

}  // namespace platform::mainloop
