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
#include <type_traits>

#include "platform/base/error.h"

namespace platform {

class Clock;

namespace detail {
struct ContextState;
struct ContextValue;
}

// The identity of a value carried by contexts: a package keeps one ContextKey<T>
// object (usually a private static) and only it can set or read that value.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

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

  // The value stored under `key` by this context or its nearest ancestor that
  // has one, or null.
  template <class T>
  std::shared_ptr<T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<T>(ValueOf(&key));
  }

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
  friend Context WithValueOf(const Context& parent, const void* key, std::shared_ptr<void> value);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<void> ValueOf(const void* key) const;
  std::shared_ptr<detail::ContextState> s_;
  // Values, newest first; shared with the parent and children (never changed).
  std::shared_ptr<const detail::ContextValue> values_;
};

// A context that carries `value` under `key` and otherwise is `parent` (it
// ends with it; its children see the value too).
Context WithValueOf(const Context& parent, const void* key, std::shared_ptr<void> value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::shared_ptr<T> value) {
  return WithValueOf(parent, &key, std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
}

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
