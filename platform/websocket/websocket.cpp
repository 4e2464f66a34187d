#include "platform/websocket/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "platform/websocket/erased_stream.h"

namespace platform::websocket {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace bws = beast::websocket;
using tcp = net::ip::tcp;

const Error ErrClosed = Error::Sentinel("websocket: connection closed");
const Error ErrDialTimeout = Error::Sentinel("websocket: dial timed out");
const Error ErrMessageTooBig = Error::Sentinel("websocket: message too big");

int CloseStatus(const Error& err) {
  if (auto* d = As<CloseDetail>(err)) return d->Code;
  return -1;
}

namespace {

constexpr auto kCloseWait = std::chrono::seconds(5);
// The most a message read appends to its buffer at a time.
constexpr size_t kReadPart = 64 * 1024;
constexpr auto kDefaultTLSHandshakeTimeout = std::chrono::seconds(10);

struct parsedURL {
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string hostHeader;
  std::string target;  // path and query
};

Result<parsedURL> parseURL(const std::string& url) {
  parsedURL u;
  std::string_view rest(url);
  if (!rest.starts_with("wss://")) return Fail("websocket: unsupported URL scheme in " + Quote(url));
  rest.remove_prefix(6);
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target.insert(0, "/");
  u.hostHeader = std::string(authority);

  std::string_view portText;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("websocket: invalid host in " + Quote(url));
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Fail("websocket: invalid host in " + Quote(url));
      portText = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    portText = authority.substr(colon + 1);
  } else {
    u.host = std::string(authority);
  }
  if (u.host.empty()) return Fail("websocket: missing host in " + Quote(url));
  u.port = 443;
  if (!portText.empty()) {
    unsigned long p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || p > 65535) return Fail("websocket: invalid port in " + Quote(url));
      p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) return Fail("websocket: invalid port in " + Quote(url));
    u.port = static_cast<uint16_t>(p);
  }
  return u;
}

using done_fn = std::function<void(beast::error_code)>;

// An error of an operation on the connection: a system error of the socket
// underneath carries a NetworkDetail.
Error operationError(std::string what, const beast::error_code& ec) {
  std::string text = "websocket: " + what + ": " + ec.message();
  if (ec.category() == boost::system::system_category()) {
    return Error::WithDetail(std::move(text), std::make_shared<NetworkDetail>(ec.value()));
  }
  return Error(std::move(text));
}

// Lets one writer at a time through, waiting at most until the caller's context ends.
class writeGate {
 public:
  bool acquire(const Context& ctx) {
    Context::Subscription wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
    if (busy_) return false;
    busy_ = true;
    return true;  // `wake` ends after `lock` is released: its callback takes mu_
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_
};

class gateHold {
 public:
  explicit gateHold(writeGate& g) : g_(g) {}
  ~gateHold() { g_.release(); }
  gateHold(const gateHold&) = delete;
  gateHold& operator=(const gateHold&) = delete;

 private:
  writeGate& g_;
};

}  // namespace

// The connection's own I/O thread and what both stream kinds share. Every
// Asio/Beast call runs on that thread; callers wait for completions.
struct Conn::Impl {
  Impl() : work(net::make_work_guard(io)) {
    thread = std::thread([this] { io.run(); });
  }
  virtual ~Impl() = default;

  virtual Result<Message> Read(const Context& ctx) = 0;
  virtual Status Write(const Context& ctx, MessageType type, std::string_view data) = 0;
  virtual Status Close(int code, std::string_view reason) = 0;

  Status CloseNow() {
    if (closed.exchange(true)) return Fail(ErrClosed);
    drop();
    return Ok();
  }

  void SetReadLimit(size_t bytes) { readLimit.store(std::clamp<size_t>(bytes, 1, SIZE_MAX / 2)); }

 protected:
  // Closes the TCP socket under everything, ending every pending operation.
  virtual void drop() = 0;

  // Starts an operation on the I/O thread and waits for it. When `ctx` ends
  // first the connection is dropped, which completes the operation.
  beast::error_code run(const Context& ctx, std::function<void(done_fn)> start,
                        std::function<void()> cancel = nullptr) {
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    net::post(io, [start = std::move(start), p] { start([p](beast::error_code ec) { p->set_value(ec); }); });
    Context::Subscription sub(ctx, [this, cancel] {
      if (cancel) net::post(io, cancel);
      drop();
    });
    return f.get();
  }

  // Stops the I/O thread after dropping the connection (from the destructor
  // of the concrete class, while its stream still exists). Timers that Beast
  // may leave behind after a failed handshake are abandoned, not waited for.
  void stopIO() {
    drop();
    net::post(io, [this] { io.stop(); });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread thread;
  std::atomic<bool> closed{false};
  std::atomic<size_t> readLimit{kDefaultReadLimit};
  std::mutex readMu;
  writeGate writes;
};

namespace {

class connImpl final : public Conn::Impl {
 public:
  explicit connImpl(std::unique_ptr<net::ssl::context> sslCtx) : sslCtx_(std::move(sslCtx)) {
    ws_.emplace(io, *sslCtx_);
  }
  ~connImpl() override { stopIO(); }

  Status dial(const Context& ctx, const parsedURL& u, const DialOptions& opts);

  Result<Message> Read(const Context& ctx) override {
    std::lock_guard lock(readMu);
    std::string data;
    bool binary = false;
    bws::close_reason reason;
    const size_t limit = readLimit.load();
    bool tooBig = false;
    // The message is read in parts, never more than one byte past the limit:
    // a larger one is known before it is buffered whole.
    std::function<void(done_fn)> readPart = [&](done_fn done) {
      const size_t room = limit + 1 - std::min(buffer_.size(), limit);
      ws_->async_read_some(buffer_, std::min<size_t>(room, kReadPart),
                           [&, done](beast::error_code ec, size_t) {
                             if (ec) {
                               if (ec == bws::error::closed) reason = ws_->reason();
                               buffer_.consume(buffer_.size());
                               done(ec);
                             } else if (buffer_.size() > limit) {
                               tooBig = true;
                               buffer_.consume(buffer_.size());
                               done(ec);
                             } else if (ws_->is_message_done()) {
                               binary = ws_->got_binary();
                               data = beast::buffers_to_string(buffer_.data());
                               buffer_.consume(buffer_.size());
                               done(ec);
                             } else {
                               readPart(done);
                             }
                           });
    };
    auto ec = run(ctx, readPart);
    if (tooBig && !ctx.Done()) {
      // Ends the connection with "message too big", as the peer is told.
      IgnoreError(Close(static_cast<int>(bws::close_code::too_big), ""), "the read fails either way");
      return Fail(Error::Wrap(ErrMessageTooBig, "websocket: read: %w (limit " + std::to_string(limit) + " bytes)"));
    }
    if (!ec && !tooBig) return Message{binary ? MessageType::kBinary : MessageType::kText, std::move(data)};
    if (ctx.Done()) return Fail(ctx.Err());
    if (ec == bws::error::closed) {
      closed.store(true);
      const int code = reason.code;
      return Fail(Error::WithDetail("websocket: received close frame: status = " + std::to_string(code) +
                                        " and reason = " + Quote(std::string_view(reason.reason.data(), reason.reason.size())),
                                    std::make_shared<CloseDetail>(code, std::string(reason.reason.c_str()))));
    }
    if (closed.load()) return Fail(Error::Wrap(ErrClosed, "websocket: read: %w"));
    return Fail(operationError("read", ec));
  }

  Status Write(const Context& ctx, MessageType type, std::string_view data) override {
    if (!writes.acquire(ctx)) return Fail(ctx.Err());
    gateHold hold(writes);
    if (closed.load()) return Fail(Error::Wrap(ErrClosed, "websocket: write: %w"));
    auto ec = run(ctx, [&](done_fn done) {
      ws_->binary(type == MessageType::kBinary);
      ws_->async_write(net::buffer(data.data(), data.size()), [done](beast::error_code ec, size_t) { done(ec); });
    });
    if (!ec) return Ok();
    if (ctx.Done()) return Fail(ctx.Err());
    if (closed.load()) return Fail(Error::Wrap(ErrClosed, "websocket: write: %w"));
    return Fail(operationError("write", ec));
  }

  Status Close(int code, std::string_view reason) override {
    if (closed.load()) return Fail(ErrClosed);
    if (!writes.acquire(WithTimeout(Background(), kCloseWait))) {
      IgnoreError(CloseNow(), "the close already failed; dropping the connection is all that is left");
      return Fail("websocket: close: a write did not finish");
    }
    gateHold hold(writes);
    auto ctx = WithTimeout(Background(), kCloseWait);
    bws::close_reason why(static_cast<uint16_t>(code));
    why.reason.assign(reason.data(), std::min<size_t>(reason.size(), why.reason.max_size()));
    auto ec = run(ctx, [&](done_fn done) { ws_->async_close(why, [done](beast::error_code ec) { done(ec); }); });
    ctx.Cancel();
    if (!closed.exchange(true)) drop();
    if (ec && ec != bws::error::closed && ec != net::error::operation_aborted) {
      return Fail(Error("websocket: close: " + ec.message()));
    }
    return Ok();
  }

 protected:
  void drop() override {
    net::post(io, [this] {
      beast::error_code ignored;
      auto& s = beast::get_lowest_layer(*ws_);
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
    });
  }

 private:
  std::unique_ptr<net::ssl::context> sslCtx_;  // before the stream that uses it
  // TLS straight over the socket, under one type-erased layer: what Beast
  // compiles for the WebSocket is instantiated once per layer.
  std::optional<bws::stream<ErasedStream<beast::ssl_stream<tcp::socket>>>> ws_;
  beast::flat_buffer buffer_;  // used on the I/O thread only
};

Status connImpl::dial(const Context& caller, const parsedURL& u, const DialOptions& opts) {
  // Every step runs under the whole dial's limit; a step cut short by it
  // reports the limit, one cut short by the caller the caller's error.
  const Context ctx = opts.Client.Timeout.count() > 0 ? WithTimeout(caller, opts.Client.Timeout) : WithCancel(caller);
  auto failed = [&](Error err) {
    if (caller.Done()) return Fail(caller.Err());
    if (ctx.Done()) return Fail(ErrDialTimeout);
    return Fail(std::move(err));
  };
  auto& lowest = beast::get_lowest_layer(*ws_);
  const std::string where = u.host + ":" + std::to_string(u.port);

  if (opts.Client.DialTCP) {
    auto fd = opts.Client.DialTCP(ctx, u.host, u.port);
    if (!fd) return failed(fd.error());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(*fd);
      return Fail("websocket: dial " + where + ": not a connected socket");
    }
    std::promise<beast::error_code> assigned;
    net::post(io, [&] {
      beast::error_code ec;
      lowest.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
      assigned.set_value(ec);
    });
    if (auto ec = assigned.get_future().get()) {
      ::close(*fd);
      return Fail("websocket: dial " + where + ": " + ec.message());
    }
  } else {
    // Shared with a cancellation that may run after this function.
    auto resolver = std::make_shared<tcp::resolver>(io);
    tcp::resolver::results_type results;
    auto ec = run(
        ctx,
        [&](done_fn done) {
          resolver->async_resolve(u.host, std::to_string(u.port),
                                  [&, done](beast::error_code ec, tcp::resolver::results_type r) {
                                    results = std::move(r);
                                    done(ec);
                                  });
        },
        [resolver] { resolver->cancel(); });
    if (ec) return failed(Error("websocket: dial: lookup " + u.host + ": " + ec.message()));
    ec = run(ctx, [&](done_fn done) {
      net::async_connect(lowest, results, [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
    });
    if (ec) return failed(Error("websocket: dial tcp " + where + ": " + ec.message()));
  }

  {
    SSL* ssl = ws_->next_layer().next_layer().native_handle();
    if (auto st = http::PrepareChromeSSL(ssl, u.host); !st) return st;
    const auto limit = opts.Client.TLSHandshakeTimeout.count() > 0
                           ? std::chrono::nanoseconds(opts.Client.TLSHandshakeTimeout)
                           : std::chrono::nanoseconds(kDefaultTLSHandshakeTimeout);
    const Context handshake = WithTimeout(ctx, limit);
    auto ec = run(handshake, [&](done_fn done) {
      ws_->next_layer().next_layer().async_handshake(net::ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
    });
    if (ec) {
      if (!ctx.Done() && handshake.Done()) return Fail(Error::Wrap(http::ErrTLSHandshakeTimeout, "websocket: %w"));
      if (SSL_get_verify_result(ssl) != X509_V_OK) return failed(http::HandshakeError(ssl, "websocket: TLS handshake"));
      return failed(Error("websocket: TLS handshake: " + ec.message()));
    }
  }

  ws_->set_option(bws::stream_base::timeout::suggested(beast::role_type::client));
  ws_->read_message_max(0);  // Read enforces the connection's own limit
  ws_->set_option(bws::stream_base::decorator([headers = opts.HTTPHeader](bws::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  bws::response_type res;
  auto ec = run(ctx, [&](done_fn done) {
    ws_->async_handshake(res, u.hostHeader, u.target, [done](beast::error_code ec) { done(ec); });
  });
  if (ec) {
    const int status = static_cast<int>(res.result_int());
    if (!ctx.Done() && status != 0 && status != 101) {
      return Fail(Error::WithDetail(
          "websocket: expected handshake response status code 101 but got " + std::to_string(status),
          std::make_shared<HandshakeDetail>(status)));
    }
    return failed(Error("websocket: handshake: " + ec.message()));
  }
  return Ok();
}

Result<std::unique_ptr<Conn>> dialTLS(const Context& ctx, const parsedURL& u, const DialOptions& opts) {
  // The one place where the WebSocket's TLS gets the browser identity.
  auto sslCtx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  if (auto st = http::ConfigureChromeSSLContext(sslCtx->native_handle(), opts.Client.TLS, http::ALPNHTTP1Only());
      !st) {
    return Fail(st.error());
  }
  auto impl = std::make_shared<connImpl>(std::move(sslCtx));
  if (auto st = impl->dial(ctx, u, opts); !st) return Fail(st.error());
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() { IgnoreError(impl_->CloseNow(), "a destructor has no one to report to"); }

Result<Message> Conn::Read(const Context& ctx) { return impl_->Read(ctx); }
void Conn::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }
Status Conn::Write(const Context& ctx, MessageType type, std::string_view data) {
  return impl_->Write(ctx, type, data);
}
Status Conn::Close(int code, std::string_view reason) { return impl_->Close(code, reason); }
Status Conn::CloseNow() { return impl_->CloseNow(); }

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts) {
  auto u = parseURL(url);
  if (!u) return Fail(u.error());
  return dialTLS(ctx, *u, opts);
}

}  // namespace platform::websocket
