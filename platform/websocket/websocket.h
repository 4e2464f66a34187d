// A WebSocket client: dial (wss:// only) with extra handshake headers, read
// whole messages up to the connection's size limit under a cancellable context, write whole messages
// from several threads under a time limit, close with a status or at once, and
// report the peer's close status on read errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/tls.h"

namespace platform::websocket {

enum class MessageType : int { kText = 1, kBinary = 2 };

// Header lines in the order they are sent.
using Header = std::vector<std::pair<std::string, std::string>>;

// How the connection under the handshake is made: TCP, TLS and their time
// limits. TLS always presents the browser identity of the HTTP layer with
// ALPN "http/1.1" and verifies the peer.
struct ConnectionSettings {
  // Which certificates are trusted.
  http::TLSConfig TLS;
  // Opens the TCP connection to host:port and gives its connected socket
  // descriptor, which the WebSocket then owns (so that the HTTP layer's dial
  // settings and proxy apply). Empty: a direct connection.
  std::function<Result<int>(const Context& ctx, const std::string& host, uint16_t port)> DialTCP;
  // Limit of the TLS handshake; 0: 10 s.
  std::chrono::milliseconds TLSHandshakeTimeout{0};
  // Limit of the whole dial, from the TCP connection to the server's answer
  // to the upgrade; 0: none.
  std::chrono::milliseconds Timeout{0};
};

struct DialOptions {
  ConnectionSettings Client;
  // Extra handshake headers; each replaces a default header of the same name.
  Header HTTPHeader;
};

struct Message {
  MessageType Type = MessageType::kBinary;
  std::string Data;
};

// Operations on a connection that has been closed (by either side).
extern const Error ErrClosed;
// A read of a message larger than the connection's limit; the connection is
// closed (status 1009) and ends.
extern const Error ErrMessageTooBig;

// The largest incoming message a connection accepts unless told otherwise.
inline constexpr size_t kDefaultReadLimit = size_t(64) << 20;
// A dial that did not finish within ConnectionSettings::Timeout. A TLS handshake that
// did not finish within its own limit fails with http::ErrTLSHandshakeTimeout.
extern const Error ErrDialTimeout;

// Detail of a read error caused by the peer's close frame.
struct CloseDetail : ErrorDetail {
  CloseDetail(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  int Code;
  std::string Reason;
};
// The peer's close status carried by `err`, or -1 when it carries none.
int CloseStatus(const Error& err);

// Detail of a read or write error that the network underneath reported (a
// reset, aborted or refused connection, a broken pipe, a time-out …): the
// system's error number.
struct NetworkDetail : ErrorDetail {
  explicit NetworkDetail(int errorNumber) : Errno(errorNumber) {}
  int Errno;
};

// Detail of a dial error after the server answered the handshake without upgrading.
struct HandshakeDetail : ErrorDetail {
  explicit HandshakeDetail(int status) : StatusCode(status) {}
  int StatusCode;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl);
  ~Conn();  // closes at once
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole message. One reader at a time. When the context ends the
  // connection is closed and the context's error returned.
  Result<Message> Read(const Context& ctx);
  // The largest message Read accepts from now on, in bytes (at least 1);
  // kDefaultReadLimit until set.
  void SetReadLimit(size_t bytes);
  // Sends one whole message; callers on several threads are served one after
  // another. When the context ends first the connection is closed.
  Status Write(const Context& ctx, MessageType type, std::string_view data);
  // Sends a close frame with `code` and `reason` and waits a short while for
  // the peer's answer, then drops the connection.
  Status Close(int code, std::string_view reason);
  // Drops the connection without a close handshake.
  Status CloseNow();

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a WebSocket to a wss:// `url`. No subprotocol, no compression.
// Failures after the server answered without upgrading carry a HandshakeDetail.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts);

}  // namespace platform::websocket
