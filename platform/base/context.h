// Cancellation and deadlines for blocking work. A Context is a cheap handle;
// copies share one state. Children end when their parent ends; a context with
// a deadline ends by itself when the deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/error.h"

namespace platform {

namespace detail {
struct ContextState;
}

// The fixed errors of an ended context.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends.
  Context();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why it ended (ErrCanceled or ErrDeadlineExceeded); an empty Error while it runs.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Ends this context (and its children) with ErrCanceled. No effect on the background.
  void Cancel() const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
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
  friend Context WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

inline Context Background() { return Context(); }
// A child that ends when Cancel is called on it or when the parent ends.
Context WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's deadline, whichever is earlier).
Context WithDeadline(const Context& parent, Context::Clock::time_point deadline);
Context WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Sleeps for `d` unless the context ends first; returns the context's error then.
Status SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace platform
