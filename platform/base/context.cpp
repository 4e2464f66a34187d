#include "platform/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/clock.h"

namespace platform {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  // Held while the callbacks run, so that RemoveOnDone can wait for a
  // callback already running; recursive because a callback may end a
  // subscription of this same context.
  std::recursive_mutex cb_mu;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Error err;          // guarded by mu
  // Constant after construction. The clock is compared, never called: the
  // clock's timer keeps only a weak reference to this state.
  std::optional<Context::TimePoint> deadline;
  const Clock* deadline_clock = nullptr;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  // Registration of this context on its parent, removed when this state dies.
  // Held strongly: a parent that only its children still reach (an
  // intermediate context made inline) must keep passing its end on.
  std::shared_ptr<ContextState> parent;
  uint64_t parent_cb = 0;

  ~ContextState() {
    if (auto p = parent) {
      std::lock_guard lock(p->mu);
      p->callbacks.erase(parent_cb);
    }
  }

  void Finish(const Error& why) {
    std::lock_guard running(cb_mu);
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

struct ContextValue {
  const void* key;
  std::shared_ptr<void> value;
  std::shared_ptr<const ContextValue> next;
};

}  // namespace detail

Context::Context() = default;

std::shared_ptr<void> Context::ValueOf(const void* key) const {
  for (const detail::ContextValue* v = values_.get(); v != nullptr; v = v->next.get()) {
    if (v->key == key) return v->value;
  }
  return nullptr;
}

Context WithValueOf(const Context& parent, const void* key, std::shared_ptr<void> value) {
  Context c = parent;
  c.values_ = std::make_shared<const detail::ContextValue>(detail::ContextValue{key, std::move(value), parent.values_});
  return c;
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

void Context::Cancel() const {
  if (s_) s_->Finish(ErrCanceled);
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->done; });
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!s_ || id == 0) return;
  {
    std::lock_guard lock(s_->mu);
    if (s_->callbacks.erase(id) != 0 || !s_->done) return;
  }
  // The callback was taken by Finish: wait until it has run, so that what it
  // refers to may be destroyed once this returns.
  std::lock_guard running(s_->cb_mu);
}

Context::Subscription::Subscription(const Context& ctx, std::function<void()> fn)
    : state_(ctx.s_), id_(ctx.OnDone(std::move(fn))) {}

Context::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (state_ && id_) Context(state_).RemoveOnDone(id_);
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (state_ && id_) Context(state_).RemoveOnDone(id_);
}

// A child of `parent` that, with a clock, also ends when the clock reaches `deadline`.
static Context MakeChild(const std::shared_ptr<detail::ContextState>& parent, std::optional<Context::TimePoint> deadline,
                         const std::shared_ptr<Clock>& clock,
                         Context (*wrap)(std::shared_ptr<detail::ContextState>)) {
  auto s = std::make_shared<detail::ContextState>();
  bool own_timer = deadline.has_value();
  s->deadline = deadline;
  s->deadline_clock = deadline ? clock.get() : nullptr;
  if (parent) {
    // An earlier deadline of the parent on the same clock is the child's too;
    // the parent's timer ends both. Deadlines on different clocks cannot be
    // compared: each keeps its own, and the parent's still ends the child.
    if (parent->deadline && (!s->deadline || (parent->deadline_clock == s->deadline_clock &&
                                              *parent->deadline <= *s->deadline))) {
      s->deadline = parent->deadline;
      s->deadline_clock = parent->deadline_clock;
      own_timer = false;
    }
    std::weak_ptr<detail::ContextState> weak = s;
    bool parent_done = false;
    Error parent_err;
    {
      std::lock_guard lock(parent->mu);
      if (parent->done) {
        parent_done = true;
        parent_err = parent->err;
      } else {
        uint64_t id = parent->next_id++;
        parent->callbacks.emplace(id, [weak] {
          if (auto c = weak.lock()) {
            Error why;
            if (auto p = c->parent) {
              std::lock_guard l(p->mu);
              why = p->err;
            }
            c->Finish(why.Text().empty() ? ErrCanceled : why);
          }
        });
        s->parent = parent;
        s->parent_cb = id;
      }
    }
    if (parent_done) s->Finish(parent_err);
  }
  if (own_timer) {
    std::weak_ptr<detail::ContextState> weak = s;
    clock->CallAtWhile(
        *s->deadline,
        [weak] {
          auto st = weak.lock();
          if (!st) return false;
          std::lock_guard l(st->mu);
          return !st->done;
        },
        [weak] {
          if (auto st = weak.lock()) st->Finish(ErrDeadlineExceeded);
        });
  }
  return wrap(std::move(s));
}

Context WithCancel(const Context& parent) {
  Context c = MakeChild(parent.s_, std::nullopt, nullptr,
                        [](std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); });
  c.values_ = parent.values_;
  return c;
}

Context WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return WithDeadline(parent, deadline, Clock::Real());
}

Context WithDeadline(const Context& parent, Context::TimePoint deadline, const std::shared_ptr<Clock>& clock) {
  Context c = MakeChild(parent.s_, deadline, clock,
                        [](std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); });
  c.values_ = parent.values_;
  return c;
}

Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithTimeout(parent, timeout, Clock::Real());
}

Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, const std::shared_ptr<Clock>& clock) {
  const auto now = clock->Now();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Context::TimePoint::max() - now);
  return WithDeadline(parent, timeout >= room ? Context::TimePoint::max() : now + timeout, clock);
}

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return Ok();
}

}  // namespace platform
