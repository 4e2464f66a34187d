/*
 * Implements real time for running programs and a hand-moved time for tests behind one interface.
 * The real clock keeps pending callbacks ordered by steady time and runs them on one thread, which
 * starts with the first timer that has to wait. The fake clock changes its time in a single
 * routine shared by Advance and auto-advancing Sleep, which wakes sleepers and runs due timers on
 * the calling thread. In both clocks one mutex guards the state and is released before a timer
 * callback runs, so a callback may use the clock again.
 */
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
      // The flag changes under mu_, so Run cannot miss it between testing stop_ and starting to
      // wait. Timers still in the map are dropped without running; a callback already running
      // finishes before the join returns.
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
    // Adding a far-off deadline to the steady time could overflow, so a span that reaches the room
    // left is pinned to the maximum. Context::TimePoint::max() as a deadline is such a case.
    const auto at = left >= room ? std::chrono::steady_clock::time_point::max() : now + left;
    {
      std::lock_guard lock(mu_);
      // Run first takes mu_, which is held here, so a newly started thread finds the timer already
      // in the map.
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
      // A pinned timer never comes due; the thread just waits for a notification of an earlier
      // timer or of the stop.
      if (first->first == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < first->first) {
        // Whatever ends this wait, the loop looks at stop_ and the first timer again, so a newly
        // added earlier timer takes over.
        cv_.wait_until(lock, first->first);
        continue;
      }
      // Taken out of the map before unlocking, because the callback may add timers through CallAt,
      // which needs mu_.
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

// Expects `lock` to hold mu_ and returns with it released.
size_t FakeClock::MoveTime(std::unique_lock<std::mutex>& lock, Duration d) {
  const auto before = now_;
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  std::vector<Timer> due;
  // upper_bound includes timers set for exactly the new time.
  auto end = timers_.upper_bound(now_);
  for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
  std::vector<std::chrono::system_clock::time_point> due_at;
  // The loop above moved only the mapped timers; the keys are still intact.
  for (auto it = timers_.begin(); it != end; ++it) due_at.push_back(it->first);
  timers_.erase(timers_.begin(), end);
  size_t woken = 0;
  for (const auto& until : sleeping_) woken += until <= now_;
  // Starting after `before` skips sleeps that an earlier move ended but whose threads have not yet
  // removed their entries. Moving from 10 s to 15 s notes ends after 10 s up to and including 15
  // s.
  for (auto it = sleeps_set_at_.upper_bound(before); it != sleeps_set_at_.upper_bound(now_); ++it) {
    noteEnded(WaitText("sleep", it->second, it->first));
  }
  cv_.notify_all();
  lock.unlock();
  // Liveness is asked without mu_: it may take a context's lock, whose
  // callbacks take mu_.
  std::vector<std::string> ended;
  for (size_t i = 0; i < due.size(); ++i) {
    auto& t = due[i];
    // Asked just before each callback, since an earlier one may have ended this timer's context. A
    // timer that no longer matters still runs, but is neither counted nor noted.
    if (!t.live || t.live()) {
      ++woken;
      ended.push_back(WaitText("timer", t.set_at, due_at[i]));
    }
    t.fn();
  }
  if (!ended.empty()) {
    std::lock_guard again(mu_);
    for (auto& e : ended) noteEnded(std::move(e));
  }
  return woken;
}

void FakeClock::noteEnded(std::string text) {
  last_ended_.push_back(std::move(text));
  if (last_ended_.size() > 8) last_ended_.pop_front();
}

std::string FakeClock::WaitText(const char* kind, std::chrono::system_clock::time_point set_at,
                                std::chrono::system_clock::time_point until) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Times are relative to the clock's start: set 12 s after it and due at 22 s gives "timer set at
  // 12000 ms for 10000 ms".
  return std::string(kind) + " set at " + std::to_string(duration_cast<milliseconds>(set_at - start_).count()) +
         " ms for " + std::to_string(duration_cast<milliseconds>(until - set_at).count()) + " ms";
}

std::string FakeClock::Describe() {
  // The checks are copied under mu_ and called after its release, for the same lock order as in
  // MoveTime.
  std::vector<std::pair<std::string, std::function<bool()>>> timers;
  std::string out;
  {
    std::lock_guard lock(mu_);
    out = "clock at " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count()) +
          " ms; waiting:";
    for (const auto& [until, set_at] : sleeps_set_at_) out += " [" + WaitText("sleep", set_at, until) + "]";
    for (const auto& [when, t] : timers_) timers.emplace_back(WaitText("timer", t.set_at, when), t.live);
  }
  for (auto& [text, live] : timers) {
    if (!live || live()) out += " [" + text + "]";
  }
  std::lock_guard lock(mu_);
  out += "; last ended:";
  for (const auto& e : last_ended_) out += " [" + e + "]";
  return out;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto_advance_) {
    MoveTime(lock, d);
    return Ok();
  }
  // Fixed before mu_ is released, so time moved while subscribing counts towards this sleep.
  auto until = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  Context::Subscription sub;
  // If the context has already ended, subscribing runs the callback at once on this thread, and it
  // would block on a held mu_.
  lock.unlock();
  sub = Context::Subscription(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  ++sleepers_;
  ++begun_;
  // Kept iterators let this sleep erase exactly its own entries when others end at the same time.
  const auto mine = sleeping_.insert(until);
  const auto mine_set_at = sleeps_set_at_.emplace(until, now_);
  // Wakes WaitForSleepers, which waits on the same condition variable.
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
  sleeping_.erase(mine);
  sleeps_set_at_.erase(mine_set_at);
  --sleepers_;
  // When the time was reached and the context ended too, the elapsed time wins and Sleep gives Ok.
  const bool elapsed = now_ >= until;
  lock.unlock();  // before the subscription ends: its callback takes mu_
  sub = Context::Subscription();
  if (elapsed) return Ok();
  return Fail(ctx.Err());
}

void FakeClock::CallAt(std::chrono::system_clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // A timer due now or earlier is not stored and does not count as begun; it runs below, once
    // mu_ is free.
    if (when > now_) {
      timers_.emplace(when, Timer{nullptr, std::move(fn), now_});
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
      timers_.emplace(when, Timer{std::move(live), std::move(fn), now_});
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
  // Each check that still holds adds one to the sleepers and the timers without a check.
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
  // Auto-advancing sleeps never raise sleepers_, so in that mode a nonzero `n` runs into the
  // timeout.
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return timers_.size() >= n; });
}

}  // namespace platform
