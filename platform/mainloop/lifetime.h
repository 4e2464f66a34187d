// An object's lifetime, for work that outlives a call into it: callbacks that
// GTK, GIO or a timer run later, and tasks it returns to callers who await
// them. The object owns one Lifetime, declared just before its TaskScope (the
// last member), so it ends before the members its work uses go.
//
// - guard(fn): `fn` wrapped to do nothing once the lifetime ended.
// - bind(task): a task the object returns; its awaiter gets the task's result,
//   or ErrGone in a later turn when the object went first. The object's own
//   task is cancelled as the lifetime ends, while its members are still there,
//   so it never runs on freed state.
// Main thread.
#pragma once

#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/mainloop/executor.h"
#include "platform/mainloop/task.h"

namespace platform::mainloop {

// The error a bound task's awaiter gets when the object that returned the task went first.
extern const Error ErrGone;

class Lifetime {
 public:
  Lifetime() = default;
  ~Lifetime() { end(); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  // A weak view that tells whether the lifetime still runs.
  class Token {
   public:
    Token() = default;
    bool alive() const { return !state_.expired(); }

   private:
    friend class Lifetime;
    explicit Token(std::weak_ptr<void> s) : state_(std::move(s)) {}
    std::weak_ptr<void> state_;
  };
  Token token() const { return Token(state_); }

  // `fn` wrapped to do nothing once the lifetime ended. Its result then is a
  // value-initialised one; a task is given finished, so its caller may await
  // it: with ErrGone for a Result, a value-initialised value otherwise.
  template <class F>
  auto guard(F fn) const {
    return [alive = token(), fn = std::move(fn)](auto&&... args) mutable {
      using R = decltype(fn(std::forward<decltype(args)>(args)...));
      if (!alive.alive()) return Gone<R>::value();
      return fn(std::forward<decltype(args)>(args)...);
    };
  }

  // The object's task `task`, tied to this lifetime (see the top of the file).
  template <class T>
  Task<Result<T>> bind(Task<Result<T>> task) {
    if (task.Done()) return task;
    uint64_t id = ++state_->next;
    state_->bound.emplace(id, std::make_unique<Bound<T>>(std::move(task)));
    return Await<T>(state_, id);
  }

  // Ends the lifetime early (the destructor does it otherwise): guarded
  // callbacks stop, bound tasks are cancelled and their awaiters get ErrGone.
  void end() {
    if (!state_) return;
    auto state = std::move(state_);
    std::vector<Resumer> waiting;
    for (auto& [id, b] : state->bound) {
      if (b->waiter) waiting.push_back(*b->waiter);
    }
    auto bound = std::move(state->bound);
    state.reset();  // the awaiters now find their task gone
    bound.clear();  // cancels the tasks
    for (auto& w : waiting) MainExecutor::Default().Post(w);
  }

 private:
  // What a guarded callback gives once the lifetime ended.
  template <class R>
  struct Gone {
    static R value() { return R(); }
  };
  template <class T>
  struct Gone<Result<T>> {
    static Result<T> value() { return Fail(ErrGone); }
  };
  template <class U>
  struct Gone<Task<U>> {
    static Task<U> value() {
      if constexpr (std::is_void_v<U>) {
        return Task<U>();
      } else {
        return Task<U>::Ready(Gone<U>::value());
      }
    }
  };

  struct BoundBase {
    virtual ~BoundBase() = default;
    std::optional<Resumer> waiter;  // the awaiting task, once it waits
  };
  template <class T>
  struct Bound : BoundBase {
    explicit Bound(Task<Result<T>> t) : task(std::move(t)) {}
    Task<Result<T>> task;
  };
  struct State {
    uint64_t next = 0;
    std::map<uint64_t, std::unique_ptr<BoundBase>> bound;
  };

  // Waits for bound task `id`; takes it back (cancelling it) when the awaiter goes first.
  template <class T>
  struct Wait {
    std::weak_ptr<State> state;
    uint64_t id;
    Wait(std::weak_ptr<State> s, uint64_t i) : state(std::move(s)), id(i) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() {
      if (auto s = state.lock()) s->bound.erase(id);
    }
    Bound<T>* entry() const {
      auto s = state.lock();
      if (!s) return nullptr;
      auto it = s->bound.find(id);
      return it == s->bound.end() ? nullptr : static_cast<Bound<T>*>(it->second.get());
    }
    bool await_ready() const {
      auto* e = entry();
      return !e || e->task.Done();
    }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      auto* e = entry();
      e->waiter = Resumer(h);
      auto a = e->task.operator co_await();
      a.await_suspend(h);  // the task continues this one when it ends
    }
    Result<T> await_resume() {
      auto* e = entry();
      if (!e) return Fail(ErrGone);
      Result<T> r = std::move(e->task.Get());
      if (auto s = state.lock()) s->bound.erase(id);
      return r;
    }
  };

  template <class T>
  static Task<Result<T>> Await(std::weak_ptr<State> state, uint64_t id) {
    Wait<T> wait(std::move(state), id);
    auto r = co_await wait;
    co_return r;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform::mainloop
