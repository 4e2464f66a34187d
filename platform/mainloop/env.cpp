/*
 * Connects the environment interface to GLib and the main executor, and gives tests a version with
 * simulated time. The fake keeps its timers in a map and runs them from advance, moving the wall
 * clock and the elapsed time together, while posted and idle work still goes through the inherited
 * real loop.
 */
#include "platform/mainloop/env.h"

#include <glib.h>

#include "platform/mainloop/executor.h"

namespace platform::mainloop {

LoopEnv::LoopEnv() : clock_(Clock::Real()) {}

std::chrono::system_clock::time_point LoopEnv::now() { return clock_->Now(); }

int64_t LoopEnv::monotonic() { return g_get_monotonic_time(); }

Env::Id LoopEnv::after(Duration d, std::function<void()> fn) { return loop_.After(d, std::move(fn)); }

Env::Id LoopEnv::idle(int priority, std::function<void()> fn) { return loop_.Idle(priority, std::move(fn)); }

void LoopEnv::cancel(Id id) { loop_.Cancel(id); }

void LoopEnv::post(std::function<void()> fn) { MainExecutor::Default().Post(std::move(fn)); }

void LoopEnv::log(std::string_view line) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  g_log("Orvane", G_LOG_LEVEL_MESSAGE, "%.*s", static_cast<int>(line.size()), line.data());
}

std::shared_ptr<Clock> LoopEnv::clock() { return clock_; }

FakeEnv::FakeEnv(std::chrono::system_clock::time_point start)
    : clock_(std::make_shared<FakeClock>(start)) {}

std::chrono::system_clock::time_point FakeEnv::now() { return clock_->Now(); }

int64_t FakeEnv::monotonic() {
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed_).count();
}

Env::Id FakeEnv::after(Duration d, std::function<void()> fn) {
  Id id = nextId();
  // A negative delay counts as zero. The id comes from the real loop's counter, so it cannot be
  // mistaken for an idle call's id in cancel.
  timers_[id] = Timer{elapsed_ + (d.count() < 0 ? Duration(0) : d), std::move(fn)};
  return id;
}

void FakeEnv::cancel(Id id) {
  // An id not among the fake timers may belong to an idle call on the real loop.
  if (timers_.erase(id) == 0) LoopEnv::cancel(id);
}

void FakeEnv::log(std::string_view line) { logged_.emplace_back(line); }

void FakeEnv::moveTo(Duration to) {
  if (to <= elapsed_) return;
  clock_->Advance(to - elapsed_);
  elapsed_ = to;
}

void FakeEnv::advance(Duration d) {
  const Duration target = elapsed_ + d;
  for (;;) {
    // Ids grow in the order timers are set, so the first of equal due times is the oldest.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    moveTo(next->second.due);
    // Taken out and erased before the call, because fn may set or cancel timers itself; the next
    // pass searches the map afresh.
    auto fn = std::move(next->second.fn);
    timers_.erase(next);
    fn();
  }
  moveTo(target);
}

}  // namespace platform::mainloop
