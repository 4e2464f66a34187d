/*
 * A bounded first-in, first-out queue built on one mutex and one condition variable. Writers in
 * Put and readers in Take sleep on the same changed_, each with its own predicate, so a push, pop,
 * wake or close notifies all sleepers and they recheck.
 */
#include "kolvanic/handler_queue.h"

#include <utility>

namespace kolvanic {

HandlerQueue::HandlerQueue(size_t capacity, std::function<bool()> answersAwaited)
    : cap_(capacity), answersAwaited_(std::move(answersAwaited)) {}

bool HandlerQueue::roomLocked() const {
  if (q_.size() < cap_) return true;
  // With cap_ 2 and an answer awaited, nodes three and four still go in and the fifth waits. An
  // empty answersAwaited_ leaves the limit at cap_.
  return q_.size() < 2 * cap_ && answersAwaited_ && answersAwaited_();
}

bool HandlerQueue::Put(const platform::Context& ctx, binary::Node node, const std::function<void()>& onFull) {
  bool report;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (roomLocked()) {
      q_.push_back(std::move(node));
      changed_.notify_all();
      return true;
    }
    // Swapped under the lock, so of several writers that find the queue full only one reports it.
    report = !std::exchange(reportedFull_, true);
  }
  if (ctx.Done()) return false;
  if (report && onFull) onFull();
  // Subscribed before the lock is taken: the wake-up takes it.
  platform::Context::Subscription wake(ctx, [this] { Wake(); });
  std::unique_lock lock(mu_);
  ++waiting_;
  changed_.wait(lock, [&] { return closed_ || ctx.Done() || roomLocked(); });
  --waiting_;
  // Room wins over an ended context: the node still goes in. A close wins over room.
  if (closed_ || !roomLocked()) return false;
  q_.push_back(std::move(node));
  changed_.notify_all();
  return true;
}

std::optional<binary::Node> HandlerQueue::Take(const platform::Context& ctx) {
  platform::Context::Subscription wake(ctx, [this] { Wake(); });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !q_.empty() || ctx.Done(); });
  // Nodes left at a close are still handed out, since only an empty queue gives none.
  return takeLocked();
}

std::optional<binary::Node> HandlerQueue::TryTake() {
  std::lock_guard lock(mu_);
  return takeLocked();
}

std::optional<binary::Node> HandlerQueue::takeLocked() {
  if (q_.empty()) return std::nullopt;
  binary::Node n = std::move(q_.front());
  q_.pop_front();
  if (q_.empty()) reportedFull_ = false;
  changed_.notify_all();
  return n;
}

void HandlerQueue::Wake() {
  // Without the lock the notification could fall between a waiter's predicate check and its sleep,
  // and be lost.
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

void HandlerQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

size_t HandlerQueue::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

size_t HandlerQueue::WaitingReaders() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace kolvanic
