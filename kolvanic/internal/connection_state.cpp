/*
 * Waits for a ready connection through a counter of changes: each change raises it under the lock
 * and notifies, and a waiter sleeps until the count differs from the one it read before asking.
 */
#include "kolvanic/internal/connection_state.h"

namespace kolvanic::internal {

void ConnectionState::ExpectDisconnect() {
  expectedDisconnect_.Set();
  NoteChange();
}

void ConnectionState::NoteChange() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool ConnectionState::WaitReady(const platform::Context& deadline, const std::function<bool()>& ready) {
  platform::Context::Subscription wake(deadline, [this] {
    { std::lock_guard lock(mu_); }
    // The lock just taken and released keeps this from falling between a waiter's test of the
    // deadline and its sleep, where it would be lost.
    cv_.notify_all();
  });
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      // Read before `ready` is asked: a change that comes after the asking makes the counts
      // differ, so the wait below ends at once instead of missing it.
      seen = generation_;
    }
    if (ready()) return true;
    if (expectedDisconnect_.IsSet() || deadline.Done()) return false;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return generation_ != seen || deadline.Done(); });
  }
}

}  // namespace kolvanic::internal
