// A task's pause on Timers: `co_await Sleep{timers, duration}` resumes the
// task after `duration`, or never when the task is gone by then.
#pragma once

#include <coroutine>

#include "platform/mainloop/task.h"
#include "platform/mainloop/timers.h"

namespace platform::mainloop {

struct Sleep {
  Timers* timers;
  Timers::Duration duration;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    timers->After(duration, [resume = Resumer(h)] { resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace platform::mainloop
