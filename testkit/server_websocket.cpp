/*
 * Drives the server side of a WebSocket as a chain of asynchronous Beast operations over a socket,
 * a TLS stream and a type-erased layer. Start performs the handshake and leaves the upgrade
 * request in Impl, where Accept later reads it; Refuse answers over the same TLS stream without
 * any WebSocket framing. Buffers and messages live in Impl because they must outlast the call that
 * starts an operation. Several handlers hold a plain pointer to Impl, so the object must stay
 * alive until they have run.
 */
#include "testkit/server_websocket.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>

#include "platform/websocket/erased_stream.h"

namespace testkit {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace http = beast::http;
namespace bws = beast::websocket;
using tcp = net::ip::tcp;

struct ServerWebSocket::Impl {
  Impl(tcp::socket socket, net::ssl::context& ssl) : ws(std::move(socket), ssl) {}

  // TLS straight over the socket, under one type-erased layer: what Beast
  // compiles for the WebSocket is instantiated once per layer.
  bws::stream<platform::websocket::ErasedStream<beast::ssl_stream<tcp::socket>>> ws;
  // Shared by the upgrade request's read and every later message read, so only one read may be
  // pending.
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  std::string out;
};

ServerWebSocket::ServerWebSocket(tcp::socket socket, net::ssl::context& ssl)
    : impl_(std::make_unique<Impl>(std::move(socket), ssl)) {}

ServerWebSocket::~ServerWebSocket() = default;

void ServerWebSocket::Start(std::function<void(bool, Request)> done) {
  Impl* d = impl_.get();
  // The handler is mutable so that done can be moved on into the read handler; on a failed
  // handshake it is called here instead, so it runs once either way.
  std::function<void(beast::error_code)> handshaken = [d, done = std::move(done)](beast::error_code ec) mutable {
    if (ec) return done(false, Request{});
    std::function<void(beast::error_code, size_t)> read = [d, done = std::move(done)](beast::error_code ec, size_t) {
      if (ec) return done(false, Request{});
      Request r;
      r.target = std::string(d->req.target());
      for (const auto& field : d->req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      done(true, std::move(r));
    };
    // The first next_layer() is the type-erased layer, the second the TLS stream: the upgrade
    // request is still plain HTTP.
    http::async_read(d->ws.next_layer().next_layer(), d->buf, d->req, std::move(read));
  };
  d->ws.next_layer().next_layer().async_handshake(net::ssl::stream_base::server, std::move(handshaken));
}

void ServerWebSocket::Refuse(int status, std::string body, std::function<void()> done) {
  Impl* d = impl_.get();
  // 11 is Beast's notation for HTTP/1.1.
  d->res = http::response<http::string_body>(static_cast<http::status>(status), 11);
  d->res.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the body's assignment.
  d->res.prepare_payload();
  std::function<void(beast::error_code, size_t)> written = [done = std::move(done)](beast::error_code, size_t) {
    done();
  };
  http::async_write(d->ws.next_layer().next_layer(), d->res, std::move(written));
}

void ServerWebSocket::Accept(std::function<void(bool)> done) {
  Impl* d = impl_.get();
  std::function<void(beast::error_code)> accepted = [d, done = std::move(done)](beast::error_code ec) {
    // 0 lifts Beast's default limit on message size.
    if (!ec) d->ws.read_message_max(0);
    done(!ec);
  };
  // Takes the request already read by Start; the overload without it would wait for another one on
  // the stream.
  d->ws.async_accept(d->req, std::move(accepted));
}

void ServerWebSocket::Read(std::function<void(Received)> done) {
  Impl* d = impl_.get();
  std::function<void(beast::error_code, size_t)> read = [d, done = std::move(done)](beast::error_code ec, size_t) {
    Received r;
    if (ec) {
      // Beast reports this error once the closing handshake is done, and reason() then holds the
      // peer's code and text. Any other error leaves closed false.
      if (ec == bws::error::closed) {
        r.closed = true;
        r.closeCode = d->ws.reason().code;
        r.closeReason = std::string(d->ws.reason().reason.c_str());
      }
      return done(std::move(r));
    }
    r.ok = true;
    r.binary = d->ws.got_binary();
    r.data = beast::buffers_to_string(d->buf.data());
    // async_read appends to the buffer, so without this the next message would begin with this
    // one's bytes.
    d->buf.consume(d->buf.size());
    done(std::move(r));
  };
  d->ws.async_read(d->buf, std::move(read));
}

void ServerWebSocket::Write(bool binary, std::string data, std::function<void(bool)> done) {
  Impl* d = impl_.get();
  // async_write does not copy the data, so it is kept in Impl until the handler runs; a second
  // Write before then would overwrite bytes still being sent.
  d->out = std::move(data);
  d->ws.binary(binary);
  std::function<void(beast::error_code, size_t)> written = [done = std::move(done)](beast::error_code ec, size_t) {
    done(!ec);
  };
  d->ws.async_write(net::buffer(d->out), std::move(written));
}

void ServerWebSocket::Close(uint16_t code, const std::string& reason, std::function<void()> done) {
  bws::close_reason why(code);
  // A control frame carries at most 125 bytes and the code takes two, so a 200-byte reason is cut
  // to 123.
  why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
  std::function<void(beast::error_code)> closed = [done = std::move(done)](beast::error_code) { done(); };
  impl_->ws.async_close(why, std::move(closed));
}

void ServerWebSocket::Drop() {
  beast::error_code ignored;
  // Goes beneath both WebSocket and TLS, so the client sees the connection end without a close
  // frame or a TLS closing alert. Errors are ignored because the peer may already be gone.
  auto& s = beast::get_lowest_layer(impl_->ws);
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace testkit
