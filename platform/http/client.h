// The browser-imitating HTTP client: desktop Chrome's TLS ClientHello (see
// tls.h) and HTTP/2 connection fingerprint (SETTINGS order and values, the
// connection window increment, HEADERS priority, pseudo-header order) and
// Chrome's regular header order, over HTTP/2 (nghttp2) or HTTP/1.1 (Beast)
// as ALPN selects. Pooled connections, time-outs, an HTTP CONNECT proxy,
// gzip/deflate/brotli/zstd response decoding, a redirect-policy hook; no
// cookie jar. One Client is shared by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/message.h"
#include "platform/http/tls.h"
#include "platform/http/url.h"

namespace platform::http {

// Fixed errors; a failed Do wraps them as `Get "<url>": ...`.
extern const Error ErrDialTimeout;            // "i/o timeout" (as "dial tcp <addr>: i/o timeout")
extern const Error ErrTLSHandshakeTimeout;    // "TLS handshake timeout"
extern const Error ErrResponseHeaderTimeout;  // "timeout awaiting response headers"
extern const Error ErrClientTimeout;          // "Client.Timeout exceeded" (the overall time-out)
extern const Error ErrUnsupportedScheme;      // "unsupported protocol scheme"
extern const Error ErrBodyTooLarge;           // "http: response body too large" (Request::body_limit)

// Decides whether a redirect is followed: it sees the next request, the
// redirect response that caused it, and the requests already made, oldest
// first. An error stops the redirect; Do then hands back the redirect response.
using RedirectPolicy =
    std::function<Status(const Request& next, const Response& redirect, const std::vector<Request>& via)>;

// The policy used when none is set: at most 10 redirects.
Status DefaultRedirectPolicy(const Request& next, const Response& redirect, const std::vector<Request>& via);

struct Settings {
  using Duration = std::chrono::milliseconds;
  Duration dial_timeout{0};             // 0: 30 s
  Duration tls_handshake_timeout{0};    // 0: 10 s
  Duration response_header_timeout{0};  // from the end of the request until the response headers; 0: none
  Duration timeout{0};                  // the whole of Do, redirects and body included; 0: none
  Duration idle_conn_timeout{0};        // how long an unused connection stays open; 0: 90 s
  int max_idle_conns = 0;               // idle HTTP/1.1 connections kept; 0: 100
  // "http://[user:password@]host:port". Empty: HTTPS_PROXY / HTTP_PROXY /
  // NO_PROXY from the environment (never for localhost and loopback addresses).
  std::string proxy;
  TLSConfig tls;
  // Offer only "http/1.1" through ALPN and speak HTTP/1.1 (the WebSocket handshake client).
  bool force_http1 = false;
  // Null: DefaultRedirectPolicy.
  RedirectPolicy check_redirect;
};

class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and follows redirects (301, 302, 303: GET without a
  // body; 307, 308: same method and body), reading the whole response.
  // When the redirect policy stops a redirect, the error wraps the policy's
  // error (its Cause() is the policy's error itself) and the redirect
  // response is stored in *stopped_redirect when that is given.
  Result<Response> Do(const Context& ctx, const Request& request, Response* stopped_redirect = nullptr);

  // Closes every pooled connection that carries no request.
  void CloseIdleConnections();

  const Settings& GetSettings() const;
  // The number of connections dialled so far (for tests of pooling).
  int64_t Dials() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A connected socket; closes its descriptor unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.Release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int Fd() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Connects to host:port within the settings' dial time-out, through the
// proxy they name (or the environment's, chosen by `scheme`) with HTTP
// CONNECT. For clients built on other stacks (the WebSocket client), so that
// they dial the way this client does. The socket is blocking.
Result<Socket> DialTCP(const Context& ctx, const URL& url, const Settings& settings);

}  // namespace platform::http
