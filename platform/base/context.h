// Cancellation and deadlines for blocking work. A Context is a cheap handle;
// copies share one state. Children end when their parent ends; a context with
// a deadline ends by itself when the deadline passes on the clock it was given
// (the real clock unless a test hands in a FakeClock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/error.h"

namespace platform {

class Clock;

namespace detail {
struct ContextState;
}

// The fixed errors of an ended context.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The background context: never ends.
  Context();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why it ended (ErrCanceled or ErrDeadlineExceeded); an empty Error while it runs.
  Error Err() const;
  // When the context ends by itself, in the time of the clock its deadline runs on.
  std::optional<TimePoint> Deadline() const;

  // Ends this context (and its children) with ErrCanceled. No effect on the background.
  void Cancel() const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends. Never returns for the background.
  void Wait() const;

  // Calls `fn` once when the context ends (at once, on this thread, if it already has).
  // The returned id removes the callback with RemoveOnDone; when the callback is
  // already running, RemoveOnDone waits for it to return. So a caller must not
  // hold a lock that the callback takes while it removes the callback.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // RAII form of OnDone: removes the callback when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(const Context& ctx, std::function<void()> fn);
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    std::shared_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };

 private:
  friend Context WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, TimePoint deadline, const std::shared_ptr<Clock>& clock);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

inline Context Background() { return Context(); }
// A child that ends when Cancel is called on it or when the parent ends.
Context WithCancel(const Context& parent);
// A child that also ends when `clock` reaches `deadline` (or at the parent's
// deadline, whichever is earlier). Without a clock, the real one.
Context WithDeadline(const Context& parent, Context::TimePoint deadline);
Context WithDeadline(const Context& parent, Context::TimePoint deadline, const std::shared_ptr<Clock>& clock);
// A child that ends once `timeout` has passed on `clock` (the real one without).
Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, const std::shared_ptr<Clock>& clock);

// Sleeps for `d` of real time unless the context ends first; returns the context's error then.
Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace platform
