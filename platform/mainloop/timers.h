// One-shot timers on the main context behind a small interface, so that time
// limits and expiries run in tests without waiting (FakeTimers).
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace platform::mainloop {

class Timers {
 public:
  using Id = uint64_t;
  using Duration = std::chrono::milliseconds;
  virtual ~Timers() = default;
  // Calls `fn` once on the main context after `d`; the id cancels it.
  virtual Id After(Duration d, std::function<void()> fn) = 0;
  // Cancels a timer that has not fired; unknown or fired ids are ignored.
  virtual void Cancel(Id id) = 0;
};

// Real timers: GLib time-out sources on a main context.
class LoopTimers : public Timers {
 public:
  explicit LoopTimers(GMainContext* context = nullptr);
  ~LoopTimers() override;
  Id After(Duration d, std::function<void()> fn) override;
  void Cancel(Id id) override;
  // Calls `fn` once when the context has nothing of higher priority than
  // `priority` to do; Cancel takes it back like a timer.
  Id Idle(int priority, std::function<void()> fn);
  // An id that no call of these timers has or will get (for timers of the
  // caller's own kept beside these).
  Id Reserve() { return ++next_; }

 private:
  struct Entry;
  static gboolean Fire(gpointer data);
  Id Attach(GSource* source, std::function<void()> fn);
  GMainContext* context_;
  Id next_ = 0;
  std::map<Id, GSource*> sources_;  // main thread only
};

// Timers for tests: time moves only through Advance, which fires every timer
// that falls due, in due order (ties in creation order), on the caller's thread.
class FakeTimers : public Timers {
 public:
  Id After(Duration d, std::function<void()> fn) override;
  void Cancel(Id id) override;
  void Advance(Duration d);
  Duration Now() const { return now_; }
  size_t Pending() const { return timers_.size(); }

 private:
  struct Entry {
    Duration due;
    std::function<void()> fn;
  };
  Duration now_{0};
  Id next_ = 0;
  std::map<Id, Entry> timers_;
};

}  // namespace platform::mainloop
