#include "platform/base/clock.h"

#include <thread>

namespace platform {

namespace {

// Wall time for Now and the time limits given in it; the waiting itself runs
// on the steady clock so that a change of the wall clock moves no deadline.
class RealClock : public Clock {
 public:
  ~RealClock() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  Status Sleep(const Context& ctx, Duration d) override { return SleepFor(ctx, d); }

  void CallAt(std::chrono::system_clock::time_point when, std::function<void()> fn) override {
    const auto left = when - std::chrono::system_clock::now();
    if (left <= Duration::zero()) {
      fn();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    const auto at = left >= room ? std::chrono::steady_clock::time_point::max() : now + left;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      timers_.emplace(at, std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = timers_.begin();
      if (first->first == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto fn = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;  // guarded by mu_
  bool stop_ = false;                                                                   // guarded by mu_
  std::thread thread_;  // started by the first timer; guarded by mu_
};

}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  static auto c = std::make_shared<RealClock>();
  return c;
}

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

size_t FakeClock::MoveTime(std::unique_lock<std::mutex>& lock, Duration d) {
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  std::vector<Timer> due;
  auto end = timers_.upper_bound(now_);
  for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
  timers_.erase(timers_.begin(), end);
  size_t woken = 0;
  for (const auto& until : sleeping_) woken += until <= now_;
  cv_.notify_all();
  lock.unlock();
  // Liveness is asked without mu_: it may take a context's lock, whose
  // callbacks take mu_.
  for (auto& t : due) {
    if (!t.live || t.live()) ++woken;
    t.fn();
  }
  return woken;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto_advance_) {
    MoveTime(lock, d);
    return Ok();
  }
  auto until = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  Context::Subscription sub;
  lock.unlock();
  sub = Context::Subscription(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  ++sleepers_;
  ++begun_;
  const auto mine = sleeping_.insert(until);
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
  sleeping_.erase(mine);
  --sleepers_;
  const bool elapsed = now_ >= until;
  lock.unlock();  // before the subscription ends: its callback takes mu_
  sub = Context::Subscription();
  if (elapsed) return Ok();
  return Fail(ctx.Err());
}

void FakeClock::CallAt(std::chrono::system_clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (when > now_) {
      timers_.emplace(when, Timer{nullptr, std::move(fn)});
      ++begun_;
      cv_.notify_all();
      return;
    }
  }
  fn();
}

void FakeClock::CallAtWhile(std::chrono::system_clock::time_point when, std::function<bool()> live,
                            std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (when > now_) {
      timers_.emplace(when, Timer{std::move(live), std::move(fn)});
      ++begun_;
      cv_.notify_all();
      return;
    }
  }
  fn();
}

size_t FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  return MoveTime(lock, d);
}

size_t FakeClock::Waiting() {
  std::vector<std::function<bool()>> checks;
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = sleepers_;
    for (const auto& [when, t] : timers_) {
      if (t.live) checks.push_back(t.live);
      else ++n;
    }
  }
  for (const auto& live : checks) n += live();
  return n;
}

uint64_t FakeClock::WaitsBegun() {
  std::lock_guard lock(mu_);
  return begun_;
}

std::vector<Clock::Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return timers_.size() >= n; });
}

}  // namespace platform
