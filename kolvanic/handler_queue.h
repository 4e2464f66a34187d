// The handler queue of one connection: the frame reader puts in every node
// that has a node handler, in arrival order; the connection's handler-queue
// task takes them out one at a time.
//
// A full queue holds the reader up, so the socket is read no faster than the
// handlers drain it and no node overtakes another. While an answer is
// awaited (a handler's query, a ping, a send waiting for its server's ack)
// the reader keeps reading up to one more capacity's worth of nodes: answers
// reach their waiters before anything is queued, so a handler that waits for
// one never waits on the queue it holds up. Past that the reader waits too,
// and such a wait ends with the query's own time-out.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "kolvanic/binary/node.h"
#include "platform/base/context.h"

namespace kolvanic {

// The nodes a connection's handler queue holds, and how long a disconnect
// waits for the queue's handler loop to stop.
inline constexpr size_t HandlerQueueSize = 2048;
inline constexpr auto HandlerQueueWaitTimeout = std::chrono::seconds(5);

class HandlerQueue {
 public:
  // `answersAwaited` tells whether some answer is awaited; it is called with
  // the queue's lock held and must not take another lock.
  HandlerQueue(size_t capacity, std::function<bool()> answersAwaited);
  HandlerQueue(const HandlerQueue&) = delete;
  HandlerQueue& operator=(const HandlerQueue&) = delete;

  // Queues `node`, waiting while the queue is full. False, with the node
  // dropped, when `ctx` ends or the queue is closed first. `onFull` runs
  // (without the lock) before the wait, once until the queue next runs empty.
  bool Put(const platform::Context& ctx, binary::Node node, const std::function<void()>& onFull = {});
  // The oldest node, waiting for one; none when `ctx` ends (or the queue is
  // closed) while it is empty.
  std::optional<binary::Node> Take(const platform::Context& ctx);
  std::optional<binary::Node> TryTake();
  // Lets a waiting reader look at answersAwaited again (an answer became awaited).
  void Wake();
  void Close();
  size_t Size() const;
  size_t Capacity() const { return cap_; }
  // Readers inside Put waiting for room.
  size_t WaitingReaders() const;

 private:
  bool roomLocked() const;                  // requires mu_
  std::optional<binary::Node> takeLocked();  // requires mu_; the oldest node, if any

  const size_t cap_;
  const std::function<bool()> answersAwaited_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a node in or out, a wake, a close
  std::deque<binary::Node> q_;       // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  size_t waiting_ = 0;               // guarded by mu_
  bool reportedFull_ = false;        // guarded by mu_; onFull ran since the queue was last empty
};

}  // namespace kolvanic
