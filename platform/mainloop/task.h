// Coroutine tasks for the main thread. A Task starts at once when called and
// runs until its first suspension. Awaiting a Task suspends the caller until
// the task ends, then continues the caller right where the task ended; the
// waiting points used by the app (the core bridge, ResumeOn, timers) resume on
// the main context, so every continuation runs there.
//
// Dropping a Task that has not finished detaches it: the coroutine runs on and
// frees itself when it ends (fire-and-forget). Exceptions escaping a task are
// bugs and end the process.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/mainloop/executor.h"

namespace platform::mainloop {

template <class T>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  bool detached = false;

  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }

  template <class P>
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      if (p.detached) h.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  FinalAwaiter<Promise> final_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  FinalAwaiter<Promise> final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      Release();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() { Release(); }

  bool Done() const { return !h_ || h_.done(); }

  // Lets the task run on alone; it frees itself when it ends.
  void Detach() { Release(); }

  // The result of a finished task (tests and synchronous callers).
  template <class U = T>
    requires(!std::is_void_v<U>)
  U& Get() {
    return *h_.promise().value;
  }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return !h || h.done(); }
    void await_suspend(std::coroutine_handle<> caller) noexcept { h.promise().continuation = caller; }
    T await_resume() {
      if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }
  Awaiter operator co_await() & noexcept { return Awaiter{h_}; }

 private:
  void Release() {
    if (!h_) return;
    if (h_.done()) {
      h_.destroy();
    } else {
      h_.promise().detached = true;
    }
    h_ = {};
  }
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Suspends and continues on `executor`'s context in a later dispatch: moves a
// coroutine onto the main thread, or ends the current main-loop turn first.
struct ResumeOn {
  MainExecutor& executor;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { executor.Post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

}  // namespace platform::mainloop
