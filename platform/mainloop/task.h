// Coroutine tasks for the main thread. A Task starts at once when called and
// runs until its first suspension. Awaiting a Task suspends the caller until
// the task ends, then continues the caller right where the task ended; the
// waiting points used by the app (the core bridge, ResumeOn, timers) resume on
// the main context, so every continuation runs there.
//
// Task::Ready makes a finished task from a value without a coroutine.
//
// Tasks are owned. The Task object owns its coroutine: dropping a Task that
// has not finished cancels it. A task that should run on without anyone
// awaiting it is handed to a TaskScope, which an object owns and which
// cancels its tasks when the object goes. Cancelling a task that waits frees
// its frame at once (its locals, among them the tasks it awaits, which are
// cancelled in turn); a task that is running when it is cancelled (its owner
// went from inside it) ends at its next suspension. Waiting points that hand
// the coroutine to someone else either take themselves back when they are
// destroyed or resume through a Resumer, which does nothing once the task is
// gone. Main thread; exceptions escaping a task are bugs and end the process.
//
// Coroutines await named locals only (`auto t = f(); co_await t;`): g++ 12
// mishandles temporaries that live across a suspension inside a co_await
// expression, and cancelling relies on the frame's locals being destroyed.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/mainloop/executor.h"

namespace platform::mainloop {

template <class T>
class Task;
class TaskScope;

namespace detail {

struct PromiseBase;

// The awaiter of an awaitable (its operator co_await, or itself).
template <class A>
decltype(auto) AwaiterOf(A&& a) {
  if constexpr (requires { static_cast<A&&>(a).operator co_await(); }) {
    return static_cast<A&&>(a).operator co_await();
  } else if constexpr (requires { operator co_await(static_cast<A&&>(a)); }) {
    return operator co_await(static_cast<A&&>(a));
  } else {
    return static_cast<A&&>(a);
  }
}

// Every co_await of a task goes through this: it records whether the task
// waits, so that cancelling knows whether it may free the frame, and ends a
// task that was cancelled while it ran at the suspension it reaches next.
template <class Inner>
struct Guarded {
  Inner inner;  // a reference to the awaiter, or a trivially destructible awaiter value
  PromiseBase* promise;

  bool await_ready() { return inner.await_ready(); }
  template <class P>
  auto await_suspend(std::coroutine_handle<P> h);
  decltype(auto) await_resume();
};

struct PromiseBase {
  std::coroutine_handle<> continuation;  // the task awaiting this one
  TaskScope* scope = nullptr;            // the scope running this task, if any
  bool waiting = false;                  // suspended at a co_await
  bool cancelled = false;                // ends at its next suspension
  bool orphaned = false;                 // nobody owns it: frees itself when it ends
  std::shared_ptr<bool> alive;           // made on first use, for Resumers
  // How the waiting point the task is suspended at takes back what it armed
  // (a timer) when the task is freed while it waits; cleared on resuming.
  void (*unwait)(void* target, uint64_t id) = nullptr;
  void* unwaitTarget = nullptr;
  uint64_t unwaitId = 0;

  ~PromiseBase() {
    if (alive) *alive = false;
    if (unwait) unwait(unwaitTarget, unwaitId);
  }

  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }

  template <class A>
  auto await_transform(A&& a) noexcept {
    using Inner = decltype(AwaiterOf(static_cast<A&&>(a)));
    static_assert(std::is_reference_v<Inner> || std::is_trivially_destructible_v<Inner>,
                  "an awaiter made inside a co_await expression must be trivially destructible");
    return Guarded<Inner>{AwaiterOf(static_cast<A&&>(a)), this};
  }

  std::weak_ptr<bool> liveness() {
    if (!alive) alive = std::make_shared<bool>(true);
    return alive;
  }

  template <class P>
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept;
    void await_resume() noexcept {}
  };
};

// Ends a task that has not finished (see the top of this file).
inline void Cancel(std::coroutine_handle<> h, PromiseBase& p) {
  p.continuation = {};
  p.scope = nullptr;
  if (p.waiting) {
    h.destroy();
  } else {
    p.cancelled = true;
    p.orphaned = true;
  }
}

template <class Inner>
template <class P>
auto Guarded<Inner>::await_suspend(std::coroutine_handle<P> h) {
  using R = decltype(inner.await_suspend(h));
  PromiseBase& p = h.promise();
  if (p.cancelled) {
    // Cancelled while it ran: it ends here, without waiting.
    h.destroy();
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_same_v<R, bool>) {
      return true;
    } else {
      return std::coroutine_handle<>(std::noop_coroutine());
    }
  } else {
    p.waiting = true;
    // The awaiter may resume the task before it returns: nothing here is
    // touched after the call.
    if constexpr (std::is_void_v<R>) {
      inner.await_suspend(h);
    } else if constexpr (std::is_same_v<R, bool>) {
      return inner.await_suspend(h);
    } else {
      return std::coroutine_handle<>(inner.await_suspend(h));
    }
  }
}

template <class Inner>
decltype(auto) Guarded<Inner>::await_resume() {
  promise->waiting = false;
  promise->unwait = nullptr;
  return inner.await_resume();
}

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

// Where a task made finished (Task::Ready) keeps its value.
template <class T>
struct ReadyValue {
  using type = std::optional<T>;
};
template <>
struct ReadyValue<void> {
  struct type {};
};

}  // namespace detail

// A coroutine handle for a waiting point that resumes it later (from a timer,
// the executor or another thread's post): resuming does nothing once the
// task was cancelled. Made and used on the main thread.
class Resumer {
 public:
  Resumer() = default;
  template <class P>
  explicit Resumer(std::coroutine_handle<P> h) : h_(h) {
    if constexpr (std::is_base_of_v<detail::PromiseBase, P>) {
      alive_ = h.promise().liveness();
      guarded_ = true;
    }
  }
  void operator()() const {
    if (live()) h_.resume();
  }
  // Whether calling it would resume the task (it has not been cancelled).
  bool live() const { return h_ && (!guarded_ || !alive_.expired()); }

 private:
  std::coroutine_handle<> h_;
  std::weak_ptr<bool> alive_;
  bool guarded_ = false;  // a task's handle; others are resumed as they are
};

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})), ready_(std::move(o.ready_)) { o.ClearReady(); }
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      Release();
      h_ = std::exchange(o.h_, {});
      ready_ = std::move(o.ready_);
      o.ClearReady();
    }
    return *this;
  }

  // A finished task holding `value`, made without a coroutine (no frame is
  // allocated): for answers known at once on hot paths.
  template <class U = T>
    requires(!std::is_void_v<U>)
  static Task Ready(std::type_identity_t<U> value) {
    Task t;
    t.ready_.emplace(std::move(value));
    return t;
  }
  // Cancels the task when it has not finished.
  ~Task() { Release(); }

  bool Done() const { return !h_ || h_.done(); }

  // The result of a finished task (tests and synchronous callers).
  template <class U = T>
    requires(!std::is_void_v<U>)
  U& Get() {
    return h_ ? *h_.promise().value : *ready_;
  }

  struct Awaiter {
    Handle h;
    // The value of a task made finished; it never suspends, so the task is
    // still there when this is read.
    T* ready;
    bool await_ready() const noexcept { return !h || h.done(); }
    void await_suspend(std::coroutine_handle<> caller) noexcept { h.promise().continuation = caller; }
    T await_resume() {
      if constexpr (!std::is_void_v<T>) return std::move(h ? *h.promise().value : *ready);
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_, ReadyPointer()}; }
  Awaiter operator co_await() & noexcept { return Awaiter{h_, ReadyPointer()}; }

 private:
  friend class TaskScope;
  void Release() {
    if (!h_) return;
    if (h_.done()) {
      h_.destroy();
    } else {
      detail::Cancel(h_, h_.promise());
    }
    h_ = {};
  }
  auto ReadyPointer() noexcept {
    if constexpr (std::is_void_v<T>) {
      return static_cast<void*>(nullptr);
    } else {
      return ready_ ? &*ready_ : nullptr;
    }
  }
  void ClearReady() noexcept {
    if constexpr (!std::is_void_v<T>) ready_.reset();
  }
  Handle h_;
  [[no_unique_address]] typename detail::ReadyValue<T>::type ready_;
};

// The tasks an object runs on its own behalf: each runs until it ends or the
// scope goes (the owner declares its scope last, so the tasks end before the
// members they use). Main thread.
class TaskScope {
 public:
  TaskScope() = default;
  ~TaskScope() { CancelAll(); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Lets `task` run on in this scope; its result is dropped.
  template <class T>
  void Spawn(Task<T> task) {
    if (task.Done()) return;
    auto h = std::exchange(task.h_, {});
    h.promise().scope = this;
    tasks_.push_back({h, &h.promise()});
  }

  // Cancels every task still running.
  void CancelAll() {
    while (!tasks_.empty()) {
      auto running = std::move(tasks_);
      tasks_.clear();
      for (auto& t : running) detail::Cancel(t.h, *t.promise);
    }
  }

  size_t Running() const { return tasks_.size(); }

  // Tasks that belong to the process rather than to an object (work meant to
  // outlive whoever started it); they run until they end.
  static TaskScope& Process() {
    static auto* scope = new TaskScope;  // never destroyed, like the executor
    return *scope;
  }

  // Called by a task of the scope as it ends.
  void Ended(std::coroutine_handle<> h) {
    std::erase_if(tasks_, [h](const Entry& e) { return e.h == h; });
  }

 private:
  struct Entry {
    std::coroutine_handle<> h;
    detail::PromiseBase* promise;
  };
  std::vector<Entry> tasks_;
};

namespace detail {

template <class P>
std::coroutine_handle<> PromiseBase::FinalAwaiter<P>::await_suspend(std::coroutine_handle<P> h) noexcept {
  PromiseBase& p = h.promise();
  if (p.scope) {
    p.scope->Ended(h);
    h.destroy();
    return std::noop_coroutine();
  }
  if (p.continuation) return p.continuation;
  if (p.orphaned) h.destroy();
  return std::noop_coroutine();
}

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
// A task cancelled meanwhile is not resumed.
struct ResumeOn {
  MainExecutor& executor;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    executor.Post([resume = Resumer(h)] { resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace platform::mainloop
