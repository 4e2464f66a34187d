// The main thread's environment: wall and monotonic time, timers, work posted
// onto the main loop, idle work and the system log, behind one interface that
// the application builds once and hands to every object by reference. Tests
// use FakeEnv, whose clock and timers move together.
#pragma once


#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mainloop/timers.h"

namespace platform::mainloop {

class Env {
 public:
  using Id = Timers::Id;
  using Duration = Timers::Duration;

  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Wall-clock time.
  virtual std::chrono::system_clock::time_point now() = 0;
  int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
  // Monotonic time in microseconds (for measuring how long something took).
  virtual int64_t monotonic() = 0;
  // Calls `fn` once on the main loop after `d`; the id cancels it.
  virtual Id after(Duration d, std::function<void()> fn) = 0;
  // Calls `fn` once when the main loop has nothing of higher priority than
  // `priority` to do (a GLib priority); the id cancels it.
  virtual Id idle(int priority, std::function<void()> fn) = 0;
  // Cancels a timer or idle call that has not run; unknown ids are ignored.
  virtual void cancel(Id id) = 0;
  // Queues `fn` on the main-thread executor; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // One line of the system log.
  virtual void log(std::string_view line) = 0;

  // The same time through the older seams, for code written against them.
  Timers& timers() { return timers_; }
  virtual std::shared_ptr<Clock> clock() = 0;

 private:
  struct EnvTimers : Timers {
    explicit EnvTimers(Env& e) : env(e) {}
    Id After(Duration d, std::function<void()> fn) override { return env.after(d, std::move(fn)); }
    void Cancel(Id id) override { env.cancel(id); }
    Env& env;
  };
  EnvTimers timers_{*this};
};

// The program's environment: the real clock, GLib sources on the default main
// context, the process's executor and GLib's log (domain "Orvane").
class LoopEnv : public Env {
 public:
  LoopEnv();

  std::chrono::system_clock::time_point now() override;
  int64_t monotonic() override;
  Id after(Duration d, std::function<void()> fn) override;
  Id idle(int priority, std::function<void()> fn) override;
  void cancel(Id id) override;
  void post(std::function<void()> fn) override;
  void log(std::string_view line) override;
  std::shared_ptr<Clock> clock() override;

 protected:
  Id nextId() { return loop_.Reserve(); }

 private:
  std::shared_ptr<Clock> clock_;
  LoopTimers loop_;  // the GLib sources of the timers and idle calls
};

// The environment of tests: wall time, monotonic time and timers move only
// through advance, together, so a timer runs with the clock showing its due
// time. Posted and idle work still runs on the default main context (tests
// turn it with RunUntil or Drain); log lines are kept.
class FakeEnv : public LoopEnv {
 public:
  explicit FakeEnv(std::chrono::system_clock::time_point start =
                       std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

  std::chrono::system_clock::time_point now() override;
  int64_t monotonic() override;
  Id after(Duration d, std::function<void()> fn) override;
  void cancel(Id id) override;
  void log(std::string_view line) override;
  std::shared_ptr<Clock> clock() override { return clock_; }

  // Moves time forward by `d`, running every timer that falls due on the
  // way, in due order (ties in the order they were set), each with the clock
  // at its due time; timers they set run too when they fall due in `d`.
  void advance(Duration d);
  // How long time has moved since the start.
  Duration elapsed() const { return elapsed_; }
  // Timers set and not yet run or cancelled.
  size_t pendingTimers() const { return timers_.size(); }
  const std::vector<std::string>& logged() const { return logged_; }
  const std::shared_ptr<FakeClock>& fakeClock() { return clock_; }

 private:
  struct Timer {
    Duration due;
    std::function<void()> fn;
  };
  // Moves the wall clock and the elapsed time to `to`.
  void moveTo(Duration to);
  std::shared_ptr<FakeClock> clock_;
  Duration elapsed_{0};
  std::map<Id, Timer> timers_;
  std::vector<std::string> logged_;
};

}  // namespace platform::mainloop
