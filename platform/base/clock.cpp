#include "platform/base/clock.h"

namespace platform {

namespace {
class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  Status Sleep(const Context& ctx, Duration d) override { return SleepFor(ctx, d); }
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

Status FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto_advance_) {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    cv_.notify_all();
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
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
  --sleepers_;
  const bool elapsed = now_ >= until;
  lock.unlock();  // before the subscription ends: its callback takes mu_
  sub = Context::Subscription();
  if (elapsed) return Ok();
  return Fail(ctx.Err());
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cv_.notify_all();
}

std::vector<Clock::Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace platform
