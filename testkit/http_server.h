// A scripted HTTP server for tests on 127.0.0.1 with an ephemeral port. Over
// TLS it speaks HTTP/2 (nghttp2) or HTTP/1.1 (Beast), whichever ALPN selects;
// without TLS it speaks HTTP/1.1. It records what it receives (ClientHellos,
// HTTP/2 SETTINGS, WINDOW_UPDATE and HEADERS priority, header order with the
// pseudo-headers, bodies) and answers from a queue of canned responses, then
// from a handler.
//
//   testkit::HTTPServer server;                     // TLS, ALPN h2 + http/1.1
//   server.Enqueue(testkit::Redirect(302, "/next"));
//   server.SetHandler([](const testkit::RecordedRequest& r) { return testkit::Reply(200, "hi"); });
//   ... client.Do(ctx, {"GET", server.URL("/start")}) trusting testkit::TestCerts().ca_pem ...
//   server.Requests()[0].HeaderNames();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/deadline.h"
#include "testkit/test_ca.h"
#include "testkit/tls_server.h"

namespace testkit {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  int connection = 0;    // the server's 1-based connection number
  std::string protocol;  // "HTTP/2" or "HTTP/1.1"
  std::string method;
  std::string path;       // the request target
  std::string authority;  // ":authority", or the Host header on HTTP/1.1
  std::string scheme;     // ":scheme" on HTTP/2
  // Every header field in wire order, the HTTP/2 pseudo-headers included.
  Headers headers;
  std::string body;
  // The HEADERS frame's priority (HTTP/2).
  bool has_priority = false;
  int32_t priority_dependency = 0;
  int priority_weight = 0;  // 1..256 (the wire value plus one)
  bool priority_exclusive = false;

  // The first value of a header (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Header names in wire order.
  std::vector<std::string> HeaderNames() const;
};

struct H2Setting {
  uint16_t id;
  uint32_t value;
  bool operator==(const H2Setting&) const = default;
};

struct ConnectionRecord {
  int id = 0;
  std::string protocol;  // "HTTP/2" or "HTTP/1.1"
  ClientHello hello;     // empty without TLS
  // HTTP/2: each SETTINGS frame from the client (acknowledgements left out), in order.
  std::vector<std::vector<H2Setting>> settings;
  // HTTP/2: WINDOW_UPDATE frames as (stream, increment), in order.
  std::vector<std::pair<int32_t, uint32_t>> window_updates;
  // HTTP/2: the type of every frame received, in order ("SETTINGS", "HEADERS", ...).
  std::vector<std::string> frames;
  bool closed = false;  // the connection has ended
};

struct CannedResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};       // before the response headers
  std::chrono::milliseconds body_delay{0};  // between the headers and the body
  bool close = false;                       // close the connection afterwards (HTTP/2: after a GOAWAY)
  bool omit_content_length = false;         // HTTP/1.1: no Content-Length (the body ends at close)
  // The body is sent but the response never ends (HTTP/1.1: Content-Length
  // counts one byte more; HTTP/2: no END_STREAM) until the server stops.
  bool unfinished = false;
};

// Helpers for common answers.
CannedResponse Reply(int status, std::string body = "", Headers headers = {});
CannedResponse Redirect(int status, std::string location, Headers headers = {});
// A body compressed with `encoding` ("gzip", "deflate", "br" or "zstd") and the Content-Encoding header.
CannedResponse Compressed(std::string_view encoding, std::string_view body);

struct HTTPServerOptions {
  bool tls = true;
  // Protocols offered through ALPN, in the server's preference.
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  Certs certs = TestCerts();
  // HTTP/2: the server's SETTINGS also carry SETTINGS_NO_RFC7540_PRIORITIES = 1.
  bool no_rfc7540_priorities = false;
};

class HTTPServer {
 public:
  // Called on connection threads; must be thread-safe when clients run in parallel.
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit HTTPServer(HTTPServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  uint16_t Port() const;
  // "https://127.0.0.1:<port>" (or http://, or with another host name such as "localhost").
  std::string Origin(std::string_view host = "127.0.0.1") const;
  std::string URL(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  void SetHandler(Handler handler);
  // Canned responses are used first, in order; then the handler; else 200 with no body.
  void Enqueue(CannedResponse response);

  std::vector<RecordedRequest> Requests() const;
  std::vector<ConnectionRecord> Connections() const;
  std::vector<ClientHello> Hellos() const;
  std::vector<std::string> HandshakeErrors() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForHandshakeError(std::chrono::milliseconds timeout = kWaitDeadline) const;
  // Waits until connection `id` has ended.
  bool WaitForClosed(int id, std::chrono::milliseconds timeout = kWaitDeadline) const;

  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<TLSServer> tls_;
  std::unique_ptr<TCPServer> plain_;
};

// An HTTP CONNECT proxy on 127.0.0.1 that tunnels to loopback addresses only
// and records the targets it was asked for.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  uint16_t Port() const { return tcp_->Port(); }
  std::string URL() const { return "http://" + tcp_->Address(); }
  // "host:port" of every CONNECT request, in order.
  std::vector<std::string> Targets() const;
  // The Proxy-Authorization header of every CONNECT request, in order ("" when absent).
  std::vector<std::string> Authorizations() const;
  void Stop() { tcp_->Stop(); }

 private:
  void Serve(TCPSocket& socket);
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
  std::vector<std::string> auths_;    // guarded by mu_
  std::unique_ptr<TCPServer> tcp_;
};

// An HTTP proxy on 127.0.0.1 that carries every request to one upstream
// server on 127.0.0.1, whatever host the request names: plain requests are
// passed on (one per connection, in origin form), CONNECT tunnels lead to
// that server. It stands for a proxy that reaches addresses the client cannot
// (a private network behind it), and records what it was asked for.
class ForwardingProxy {
 public:
  explicit ForwardingProxy(uint16_t upstream);
  ~ForwardingProxy();
  std::string URL() const { return "http://" + tcp_->Address(); }
  // The request target of every request (an absolute URL, or "host:port" of
  // a CONNECT), in order.
  std::vector<std::string> Targets() const;

 private:
  void Serve(TCPSocket& socket);
  const uint16_t upstream_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
  std::unique_ptr<TCPServer> tcp_;
};

}  // namespace testkit
