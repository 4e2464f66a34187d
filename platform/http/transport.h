// Internal: blocking sockets with deadlines and cancellation, dialling
// (directly or through a CONNECT proxy) and TLS connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/http/client.h"

namespace platform::http::detail {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// An eventfd that becomes readable when a context ends; every wait polls it.
class Canceler {
 public:
  explicit Canceler(const Context& ctx);
  ~Canceler();
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  int Fd() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Context::Subscription sub_;
};

// How long a blocking step may take, and what ends it early.
struct Waiter {
  int cancel_fd = -1;
  std::function<Error()> cancel_error;  // why the context ended
  std::optional<TimePoint> deadline;
  Error deadline_error;

  // This waiter with an extra deadline (the earlier one wins).
  Waiter With(TimePoint when, Error err) const;
};

// Waits until `fd` has one of `events`; the waiter's error otherwise.
Status WaitFd(int fd, short events, const Waiter& w);

// One connection: TCP, optionally with TLS on top.
class Conn {
 public:
  Conn(int fd, std::string key) : fd_(fd), key_(std::move(key)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the TLS handshake over the socket.
  Status StartTLS(ssl_ctx_st* ctx, const std::string& host, const Waiter& w);

  // Reads some bytes; 0 at the end of the stream.
  Result<size_t> Read(void* buf, size_t n, const Waiter& w);
  Status WriteAll(const void* buf, size_t n, const Waiter& w);

  // Non-blocking forms for the HTTP/2 loop: the bytes moved, or 0 with
  // `*want` set to the poll events needed; an error when the connection failed.
  // Read gives 0 with *want == 0 at the end of the stream.
  Result<size_t> TryRead(void* buf, size_t n, short* want);
  Result<size_t> TryWrite(const void* buf, size_t n, short* want);

  // True when an idle connection has data or an end of stream waiting: the
  // peer closed it (or broke protocol), so it cannot be reused.
  bool Unusable() const;

  int Fd() const { return fd_; }
  // Gives up the descriptor of a connection without TLS.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  ssl_st* SSL() const { return ssl_; }
  const std::string& ALPN() const { return alpn_; }
  const std::string& Key() const { return key_; }

  TimePoint idle_since{};

 private:
  int fd_;
  std::string key_;
  ssl_st* ssl_ = nullptr;
  std::string alpn_;
};

// The proxy for a request to `target` ("" when none): the settings' proxy,
// or the environment's for the target's scheme.
Result<std::optional<URL>> ProxyFor(const Settings& settings, const URL& target);

// "Basic <base64(user:password)>" for a proxy URL's user information, "" without.
std::string ProxyAuthorization(const URL& proxy);

// A TCP connection to `target`, through `proxy` with CONNECT when `tunnel`.
Result<int> DialSocket(const URL& target, const std::optional<URL>& proxy, bool tunnel, const Waiter& w,
                       std::chrono::milliseconds dial_timeout);

}  // namespace platform::http::detail
