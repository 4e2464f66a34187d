/*
 * Hands out weighted units from a fixed total under one mutex, queueing acquirers by rising
 * ticket. A release, a grant, a departure or the end of a waiter's context wakes all waiters to
 * check again.
 */
#include "platform/base/sync.h"

namespace platform {

Status WeightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  if (n > size_) {
    // Can never be satisfied: wait for the context like the Go original would.
    ctx.Wait();
    return Fail(ctx.Err());
  }
  Context::Subscription sub(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (waiting_.empty() && used_ + n <= size_) {
    used_ += n;
    return Ok();
  }
  uint64_t ticket = next_ticket_++;
  waiting_.emplace(ticket, n);
  cv_.wait(lock, [&] {
    return ctx.Done() || (waiting_.begin()->first == ticket && used_ + n <= size_);
  });
  // Units win over an ended context: a front waiter whose units are free still gets them.
  bool first = waiting_.begin()->first == ticket;
  if (first && used_ + n <= size_) {
    waiting_.erase(ticket);
    used_ += n;
    cv_.notify_all();
    return Ok();
  }
  waiting_.erase(ticket);
  cv_.notify_all();
  return Fail(ctx.Err());
}

bool WeightedSemaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  // Requiring an empty queue keeps a small request from overtaking a larger one already waiting.
  if (waiting_.empty() && used_ + n <= size_) {
    used_ += n;
    return true;
  }
  return false;
}

void WeightedSemaphore::Release(int64_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
    if (used_ < 0) used_ = 0;
  }
  cv_.notify_all();
}

size_t WeightedSemaphore::Waiters() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace platform
