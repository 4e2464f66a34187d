// The one clock seam: wall time and sleeping go through a Clock so that tests
// can run back-offs and time limits without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/context.h"

namespace platform {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Sleeps for `d`, or until the context ends (its error then).
  virtual Status Sleep(const Context& ctx, Duration d) = 0;
  // Calls `fn` once, when this clock's time reaches `when`: on the clock's
  // timer thread (real clock) or on the thread that moves time past `when`
  // (FakeClock); at once on this thread when `when` has passed. There is no
  // way to take it back, so `fn` holds weak references and returns quickly.
  virtual void CallAt(std::chrono::system_clock::time_point when, std::function<void()> fn) = 0;
  // CallAt for a timer that may stop mattering before its time (a context
  // ended another way): `live` tells whether it still does. Clocks that do not
  // care about waiting timers ignore it.
  virtual void CallAtWhile(std::chrono::system_clock::time_point when, std::function<bool()> live,
                           std::function<void()> fn) {
    (void)live;
    CallAt(when, std::move(fn));
  }

  int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }

  // The process's real clock. Its timer thread is joined when the process's
  // static objects are destroyed.
  static std::shared_ptr<Clock> Real();
};

// A clock for tests: time moves only through Advance or through Sleep, which
// records what was asked and, in auto-advance mode, returns at once. Timers
// (CallAt, context deadlines) run on the thread that moves time past them.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point(
                         std::chrono::seconds(1'700'000'000)),
                     bool auto_advance = true)
      : now_(start), auto_advance_(auto_advance) {}

  std::chrono::system_clock::time_point Now() override;
  Status Sleep(const Context& ctx, Duration d) override;
  void CallAt(std::chrono::system_clock::time_point when, std::function<void()> fn) override;
  void CallAtWhile(std::chrono::system_clock::time_point when, std::function<bool()> live,
                   std::function<void()> fn) override;

  // Moves time forward, waking sleepers whose time has come. Gives how many
  // waits on this clock it ended (sleeps woken, live timers run).
  size_t Advance(Duration d);
  // Waits on this clock still in progress: sleepers plus timers that still
  // matter (a timer whose context ended another way does not count).
  size_t Waiting();
  // How many waits on this clock have ever begun (sleeps and timers).
  uint64_t WaitsBegun();
  // Every duration passed to Sleep, in order.
  std::vector<Duration> Sleeps();
  // Blocks until `n` sleeps are in progress (manual mode) or at most `timeout`.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout);
  // Blocks until `n` timers (CallAt, context deadlines) wait for their time,
  // or at most `timeout`. Timers whose context is gone still count until due.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout);
  // For failure messages: the waits in progress and the last ones that ended,
  // each as when it was set and for how long ("timer set at 12 s for 10 s").
  std::string Describe();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point now_;  // guarded by mu_
  const bool auto_advance_;
  std::vector<Duration> sleeps_;  // guarded by mu_
  size_t sleepers_ = 0;           // guarded by mu_
  std::multiset<std::chrono::system_clock::time_point> sleeping_;  // ends of sleeps in progress; guarded by mu_
  uint64_t begun_ = 0;            // guarded by mu_
  struct Timer {
    std::function<bool()> live;  // empty: always live
    std::function<void()> fn;
    std::chrono::system_clock::time_point set_at;
  };
  const std::chrono::system_clock::time_point start_ = now_;
  std::multimap<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>
      sleeps_set_at_;                  // end of each sleep in progress → when it began; guarded by mu_
  std::deque<std::string> last_ended_;  // guarded by mu_
  void noteEnded(std::string text);  // requires mu_ held
  std::string WaitText(const char* kind, std::chrono::system_clock::time_point set_at,
                       std::chrono::system_clock::time_point until) const;
  std::multimap<std::chrono::system_clock::time_point, Timer> timers_;  // guarded by mu_

  // Moves time by `d` and runs the timers that came due, after releasing `lock`.
  size_t MoveTime(std::unique_lock<std::mutex>& lock, Duration d);
};

}  // namespace platform
