// Shared concurrency primitives: a bounded blocking queue with close, a
// settable event, a concurrent map and a weighted semaphore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/base/context.h"

namespace platform {

// First-in-first-out queue with a fixed capacity. Push blocks while full, Pop
// while empty. After Close, Push fails and Pop drains what is left, then gives nullopt.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is closed.
  bool Push(T v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Like Push, but gives up with the context's error when it ends first.
  Status Push(const Context& ctx, T v) {
    Context::Subscription sub(ctx, [this] { Wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_) return Fail("queue closed");
    if (q_.size() >= cap_) return Fail(ctx.Err());
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return Ok();
  }
  bool TryPush(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // The oldest element; nullopt once closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++takers_;
    not_empty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    --takers_;
    return TakeLocked();
  }
  // Like Pop, but gives nullopt when the context ends first.
  std::optional<T> Pop(const Context& ctx) {
    Context::Subscription sub(ctx, [this] { Wake(); });
    std::unique_lock lock(mu_);
    ++takers_;
    not_empty_.wait(lock, [&] { return closed_ || !q_.empty() || ctx.Done(); });
    --takers_;
    return TakeLocked();
  }
  // Waits at most `timeout`.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++takers_;
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !q_.empty(); });
    --takers_;
    return TakeLocked();
  }
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }
  // Threads inside a blocking Pop: tells a test that a consumer has reached
  // its wait (and set up whatever deadline it waits with).
  size_t Takers() const {
    std::lock_guard lock(mu_);
    return takers_;
  }

 private:
  std::optional<T> TakeLocked() {  // requires mu_ held
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void Wake() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  size_t takers_ = 0;    // guarded by mu_
};

// A flag that threads wait on. It stays set until cleared; setting it twice
// has no further effect.
class Event {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  // True when set within `timeout`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  // Waits until set (Ok) or until the context ends (its error).
  Status Wait(const Context& ctx) const {
    Context::Subscription sub(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_ || ctx.Done(); });
    if (set_) return Ok();
    return Fail(ctx.Err());
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// A map that many threads use at once; every operation takes one lock.
template <class K, class V, class Map = std::unordered_map<K, V>>
class ConcurrentMap {
 public:
  std::optional<V> Get(const K& k) const {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  bool Has(const K& k) const {
    std::lock_guard lock(mu_);
    return m_.count(k) != 0;
  }
  void Set(const K& k, V v) {
    std::lock_guard lock(mu_);
    m_.insert_or_assign(k, std::move(v));
  }
  // Stores `v` and gives the value it replaced, if any.
  std::optional<V> Swap(const K& k, V v) {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) {
      m_.emplace(k, std::move(v));
      return std::nullopt;
    }
    V old = std::exchange(it->second, std::move(v));
    return old;
  }
  // Removes and gives the value, if any.
  std::optional<V> Pop(const K& k) {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }
  void Delete(const K& k) {
    std::lock_guard lock(mu_);
    m_.erase(k);
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return m_.size();
  }
  // Replaces the whole content.
  void Replace(Map m) {
    std::lock_guard lock(mu_);
    m_ = std::move(m);
  }
  Map Snapshot() const {
    std::lock_guard lock(mu_);
    return m_;
  }
  // Calls fn(key, value) for every entry under the lock; fn must not call back in.
  void ForEach(const std::function<void(const K&, const V&)>& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : m_) fn(k, v);
  }

 private:
  mutable std::mutex mu_;
  Map m_;  // guarded by mu_
};

// A counting semaphore whose acquirers take a weight; waiters are served in order.
class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t size) : size_(size) {}
  // Takes n units, waiting while they are not free; the context's error when it ends first.
  Status Acquire(const Context& ctx, int64_t n);
  bool TryAcquire(int64_t n);
  void Release(int64_t n);
  // How many acquirers are queued, waiting for their units.
  size_t Waiters() const;

 private:
  const int64_t size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;         // guarded by mu_
  uint64_t next_ticket_ = 0;  // guarded by mu_
  std::map<uint64_t, int64_t> waiting_;  // ticket -> weight, guarded by mu_
};

}  // namespace platform
