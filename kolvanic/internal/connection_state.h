// What pairing and the connection's handlers know of the connection beside
// its socket: whether the device is paired and logged in, the server's time
// offset, whether a disconnect is expected (after which the client does not
// reconnect by itself), and the waits for a ready connection. Its locks are
// its own, each taken alone: a pairing or a handler never waits for a
// connect that holds Connection's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/sync.h"

namespace kolvanic::internal {

class ConnectionState {
 public:
  explicit ConnectionState(bool paired) : paired_(paired) {}

  bool Paired() const { return paired_.load(); }
  void SetPaired(bool paired) { paired_ = paired; }
  bool LoggedIn() const { return loggedIn_.load(); }
  void SetLoggedIn(bool loggedIn) { loggedIn_ = loggedIn; }
  // Server time minus local time, from the last success or pair-success node.
  std::chrono::nanoseconds ServerTimeOffset() const { return std::chrono::nanoseconds(serverTimeOffset_.load()); }
  void SetServerTimeOffset(std::chrono::nanoseconds offset) { serverTimeOffset_ = offset.count(); }

  // Set by an explicit disconnect and by server answers after which the
  // client must not reconnect by itself; wakes every wait below.
  void ExpectDisconnect();
  // A new connect, or a reconnect forced by the keep-alive, starts over.
  void ClearExpectedDisconnect() { expectedDisconnect_.Clear(); }
  bool DisconnectExpected() const { return expectedDisconnect_.IsSet(); }
  // True when a disconnect is expected before `ctx` ends.
  bool WaitExpectedDisconnect(const platform::Context& ctx) const { return expectedDisconnect_.Wait(ctx).has_value(); }

  // Wakes the waits for a ready connection: one may have become ready.
  void NoteChange();
  // True once `ready` holds; false when a disconnect is expected or
  // `deadline` ends first. `ready` is asked at the start and after each
  // change, holding no lock of this part.
  bool WaitReady(const platform::Context& deadline, const std::function<bool()>& ready);

 private:
  std::atomic<bool> paired_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<int64_t> serverTimeOffset_{0};  // nanoseconds
  platform::Event expectedDisconnect_;
  // The changes the waits for a ready connection wake on.
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;  // guarded by mu_
};

}  // namespace kolvanic::internal
