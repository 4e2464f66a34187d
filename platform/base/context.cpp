#include "platform/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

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
  std::optional<Context::Clock::time_point> deadline;  // constant after construction
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  // Registration of this context on its parent, removed when this state dies.
  std::weak_ptr<ContextState> parent;
  uint64_t parent_cb = 0;

  ~ContextState() {
    if (auto p = parent.lock()) {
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

namespace {

// One process-wide thread that ends contexts when their deadlines pass.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lock(mu_);
      q_.push(Entry{when, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = q_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = q_.top().state;
      q_.pop();
      lock.unlock();
      if (auto st = s.lock()) st->Finish(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
};

}  // namespace
}  // namespace detail

Context::Context() = default;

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

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

void Context::Cancel() const {
  if (s_) s_->Finish(ErrCanceled);
}

bool Context::WaitFor(Clock::duration timeout) const {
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

static Context MakeChild(const std::shared_ptr<detail::ContextState>& parent,
                         std::optional<Context::Clock::time_point> deadline,
                         Context (*wrap)(std::shared_ptr<detail::ContextState>)) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = deadline;
  if (parent) {
    if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) {
      s->deadline = parent->deadline;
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
            if (auto p = c->parent.lock()) {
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
  if (s->deadline) {
    if (Context::Clock::now() >= *s->deadline) {
      s->Finish(ErrDeadlineExceeded);
    } else {
      detail::DeadlineTimer::Get().Add(*s->deadline, s);
    }
  }
  return wrap(std::move(s));
}

Context WithCancel(const Context& parent) {
  return MakeChild(parent.s_, std::nullopt, [](std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); });
}

Context WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return MakeChild(parent.s_, deadline, [](std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); });
}

Context WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Status SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return Ok();
}

}  // namespace platform
