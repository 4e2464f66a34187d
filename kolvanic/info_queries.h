// Info queries: the request IDs of this client, the sends whose answer is
// awaited, and the wait for the answer with its time-out, the one resend,
// unchanged, of a query a disconnect cut off once the client is back within
// 5 s, and the error answers. It takes the answers' waiters and the steps it
// needs of the connection, not the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kolvanic/binary/node.h"
#include "kolvanic/internal/response_waiters.h"
#include "kolvanic/request.h"
#include "kolvanic/socket/noise_socket.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {

// How long a query cut off by a disconnect waits for the client to be back.
inline constexpr auto RetryReconnectTimeout = std::chrono::seconds(5);

namespace internal {

class InfoQueries {
 public:
  using Waiter = ResponseWaiters::Waiter;
  // The client's clock, at the time it is asked.
  using ClockSource = std::function<std::shared_ptr<platform::Clock>()>;
  // The steps of a query that belong to the connection.
  struct Steps {
    // Encodes and sends a node; gives the bytes sent.
    std::function<platform::Result<std::string>(const platform::Context&, const binary::Node&)> Send;
    // Wakes the current connection's frame reader: an answer is awaited now.
    std::function<void()> WakeReader;
    // True once the client is connected and logged in within the time;
    // false at once when the caller's context ends.
    std::function<bool(const platform::Context&, std::chrono::nanoseconds)> WaitForConnection;
    // The current connection's socket; none when disconnected.
    std::function<std::shared_ptr<socket::NoiseSocket>()> Socket;
  };
  struct Sent {
    Waiter waiter;
    std::string data;
  };

  // Draws the random prefix of this client's request IDs; a failing secure
  // random source is a bug and throws.
  InfoQueries(ResponseWaiters& waiters, ClockSource clock, Steps steps, util::log::LoggerPtr log);

  // "<byte>.<byte>-": the prefix of this client's request IDs.
  const std::string& UniqueID() const { return uniqueID_; }
  std::string NextID() { return uniqueID_ + std::to_string(++idCounter_); }
  // Awaits the answer of `id`.
  Waiter Await(const std::string& id);
  void CancelAwait(const std::string& id, const Waiter& waiter);
  // Sends the query and waits for its answer: the answer of type "result",
  // or the answer and its IQError, or the failure. A query cut off by a
  // disconnect is sent once more, unchanged, when the client is back within 5 s.
  platform::Result<binary::Node> Send(const platform::Context& ctx, IQRequest query);
  // Sends the query (an ID given when it has none) and awaits its answer.
  platform::Result<Sent> SendAsync(const platform::Context& ctx, IQRequest& query);
  // Sends `query` (its ID set) whose answer `waiter` already awaits.
  platform::Result<Sent> SendAwaited(const platform::Context& ctx, IQRequest& query, Waiter waiter);
  // The one resend of `data`, a request of `reqType` numbered `id` that
  // `disconnectNode` cut off, once the client is back within 5 s; the answer
  // it gets within `timeout` (none: no limit).
  platform::Result<binary::Node> Resend(const platform::Context& ctx, const std::string& reqType, const std::string& id,
                                        const binary::Node& disconnectNode, std::chrono::nanoseconds timeout,
                                        const std::string& data);

 private:
  ResponseWaiters& waiters_;
  const ClockSource clock_;
  const Steps steps_;
  const util::log::LoggerPtr log_;
  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};
};

}  // namespace internal
}  // namespace kolvanic
