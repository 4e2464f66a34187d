// A client's connection to the server: the socket of the current
// connection, the number that tells it apart from earlier ones, the event
// its handler queue sets once it stopped, the reconnect back-off, and the
// count of one connection's keep-alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/base/sync.h"

namespace kolvanic {

// The back-off before the n-th reconnect in a row is n - 1 steps.
inline constexpr auto ReconnectBackoffStep = std::chrono::seconds(2);
inline constexpr auto KeepAliveIntervalMin = std::chrono::seconds(20);
inline constexpr auto KeepAliveIntervalMax = std::chrono::seconds(30);
inline constexpr auto KeepAliveResponseDeadline = std::chrono::seconds(10);
inline constexpr auto KeepAliveMaxFailTime = std::chrono::seconds(180);

// Whether the keep-alive gives up on the connection: more than 180 s since
// the last answered ping.
inline bool keepAliveExpired(std::chrono::system_clock::time_point lastSuccess,
                             std::chrono::system_clock::time_point now) {
  return now - lastSuccess > KeepAliveMaxFailTime;
}

namespace internal {

// The socket type is a parameter so that the rules can be tried without a
// network; the client's is socket::NoiseSocket.
template <class SocketT>
class BasicConnection {
 public:
  using SocketPtr = std::shared_ptr<SocketT>;
  using Time = std::chrono::system_clock::time_point;

  // Held for the whole of a connect or a disconnect: the only way to change
  // the socket.
  class Exclusive {
   public:
    explicit Exclusive(BasicConnection& c) : c_(c), lock_(c.mu_) {}
    const SocketPtr& Socket() const { return c_.socket_; }
    // Numbers a new connection, before its socket is set.
    uint64_t NextGeneration() { return ++c_.generation_; }
    void SetSocket(SocketPtr s) { c_.socket_ = std::move(s); }
    // The socket, which stops being the connection's.
    SocketPtr TakeSocket() { return std::exchange(c_.socket_, nullptr); }
    // The same when the socket is that of connection `generation`; none for
    // a late word about an earlier connection.
    SocketPtr TakeSocketOf(uint64_t generation) { return generation == c_.generation_ ? TakeSocket() : nullptr; }
    // The event the current connection's handler queue sets once it stopped.
    std::shared_ptr<platform::Event>& QueueStopped() { return c_.queueStopped_; }

   private:
    BasicConnection& c_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // Held while a token is renewed and while readiness is judged: no connect
  // or disconnect runs meanwhile.
  class Shared {
   public:
    explicit Shared(const BasicConnection& c) : c_(c), lock_(c.mu_) {}
    const SocketPtr& Socket() const { return c_.socket_; }

   private:
    const BasicConnection& c_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  SocketPtr Current() const { return Shared(*this).Socket(); }
  bool IsConnected() const {
    Shared s(*this);
    return s.Socket() && s.Socket()->IsConnected();
  }

  // A login at `now`: the back-off starts over.
  void NoteLoggedIn(Time now) {
    lastLogin_ = now;
    reconnectErrors_ = 0;
  }
  // The wait before the next reconnect, which counts as one more in a row.
  std::chrono::seconds NextReconnectWait() { return ReconnectBackoffStep * reconnectErrors_.fetch_add(1); }
  int64_t ReconnectsInARow() const { return reconnectErrors_.load(); }
  Time LastLogin() const { return lastLogin_.load(); }

 private:
  mutable std::shared_mutex mu_;
  SocketPtr socket_;                              // guarded by mu_
  uint64_t generation_ = 0;                       // guarded by mu_
  std::shared_ptr<platform::Event> queueStopped_;  // guarded by mu_
  std::atomic<Time> lastLogin_{};
  std::atomic<int64_t> reconnectErrors_{0};
};

// The count of one connection's keep-alive, kept by its loop alone.
class KeepAliveCount {
 public:
  using Time = std::chrono::system_clock::time_point;
  explicit KeepAliveCount(Time start) : lastSuccess_(start) {}
  // A ping answered at `now`; true when it ends a run of unanswered ones.
  bool Answered(Time now) {
    lastSuccess_ = now;
    return std::exchange(missed_, 0) > 0;
  }
  // A ping not answered: how many in a row now.
  int64_t Missed() { return ++missed_; }
  Time LastSuccess() const { return lastSuccess_; }
  bool Expired(Time now) const { return keepAliveExpired(lastSuccess_, now); }

 private:
  Time lastSuccess_;
  int64_t missed_ = 0;
};

}  // namespace internal
}  // namespace kolvanic
