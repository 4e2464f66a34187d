/*
 * Runs a TLS WebSocket listener on a loopback port and drives its sessions from one I/O thread.
 * Accepting, reading and writing are chains in which a finished operation starts the next. Session
 * state has no lock and belongs to that thread, while the register of connections is guarded by mu
 * because test threads read it. A session finishes through ended(), whose effects happen once.
 */
#include "testkit/fake_websocket_server.h"

#include <boost/asio/post.hpp>

#include "testkit/test_ca.h"

namespace testkit {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---- server ----

FakeWebSocketServer::FakeWebSocketServer()
    : work_(net::make_work_guard(io_)), ssl_(net::ssl::context::tls_server), acceptor_(io_) {
  const Certs& certs = TestCerts();
  ssl_.use_certificate_chain(net::buffer(certs.cert_pem));
  ssl_.use_private_key(net::buffer(certs.key_pem), net::ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

FakeWebSocketServer::~FakeWebSocketServer() { Stop(); }

void FakeWebSocketServer::Start() {
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

void FakeWebSocketServer::Stop() {
  // A second call returns here: a derived destructor stops the server first, and the base
  // destructor then calls Stop() again.
  if (!thread_.joinable()) return;
  net::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::vector<std::shared_ptr<FakeWebSocketSession>> live;
    {
      std::lock_guard lock(mu);
      for (auto& w : sessions_) {
        if (auto s = w.lock()) live.push_back(s);
      }
      current_.reset();
    }
    // Runs after mu is released, because Drop() leads to ended(), which locks mu.
    for (auto& s : live) s->Drop();
  });
  // With the guard gone io_.run() can return once its handlers are done; otherwise join() would
  // wait for ever.
  work_.reset();
  thread_.join();
}

std::string FakeWebSocketServer::URL(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeWebSocketServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::shared_ptr<FakeWebSocketSession> s;
    {
      std::lock_guard lock(mu);
      const int id = ++connections;
      s = NewSession(std::move(socket), id);
      sessions_.push_back(s);
      // This strong reference keeps the latest session alive even after it has ended, while
      // sessions_ holds sessions weakly.
      current_ = s;
      currentEnded_ = false;
    }
    s->Start();
    accept();
  });
}

std::shared_ptr<FakeWebSocketSession> FakeWebSocketServer::Latest() const {
  std::lock_guard lock(mu);
  return current_;
}

bool FakeWebSocketServer::WaitForDisconnect(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, [&] { return currentEnded_; });
}

// ---- session ----

FakeWebSocketSession::FakeWebSocketSession(FakeWebSocketServer& server, tcp::socket socket)
    : server_(server), ws_(std::move(socket), server.SSL()) {}

FakeWebSocketSession::~FakeWebSocketSession() = default;

void FakeWebSocketSession::Start() {
  ws_.Start([self = shared_from_this()](bool ok, ServerWebSocket::Request r) { self->onRequest(ok, std::move(r)); });
}

void FakeWebSocketSession::Queue(out o) {
  if (done_) return;
  if (o.kind == out::kDrop) return Drop();
  outq_.push_back(std::move(o));
  // Before the upgrade is accepted the item just waits, and the Accept handler flushes it. During
  // a write the completion handler takes it up.
  if (open_ && !writing_) writeNext();
}

void FakeWebSocketSession::Drop() {
  ws_.Drop();
  ended();
}

void FakeWebSocketSession::onRequest(bool ok, ServerWebSocket::Request request) {
  if (!ok) return ended();
  const int reject = OnUpgrade(std::move(request));
  server_.cv.notify_all();
  if (reject != 0) {
    ws_.Refuse(reject, "refused", [self = shared_from_this()] { self->Drop(); });
    return;
  }
  ws_.Accept([self = shared_from_this()](bool ok) {
    if (!ok) return self->ended();
    self->open_ = true;
    self->writeNext();
    self->read();
  });
}

void FakeWebSocketSession::read() {
  ws_.Read([self = shared_from_this()](ServerWebSocket::Received r) { self->onRead(std::move(r)); });
}

void FakeWebSocketSession::onRead(ServerWebSocket::Received r) {
  if (!r.ok) {
    if (r.closed) OnClientClose(r.closeCode, std::move(r.closeReason));
    server_.cv.notify_all();
    return ended();
  }
  if (OnMessage(r.binary, std::move(r.data))) read();
}

// The writing_ flag stays true from the first write until the queue is found empty, so two writes
// cannot overlap.
void FakeWebSocketSession::writeNext() {
  if (outq_.empty() || done_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  out o = std::move(outq_.front());
  outq_.pop_front();
  auto self = shared_from_this();
  switch (o.kind) {
    case out::kDrop:  // handled by Queue
      return;
    case out::kClose:
      ws_.Close(static_cast<uint16_t>(o.code), o.data, [self] { self->writeNext(); });
      return;
    case out::kMessage:
      ws_.Write(o.binary, std::move(o.data), [self](bool ok) {
        if (!ok) return self->ended();
        self->writeNext();
      });
      return;
  }
}

void FakeWebSocketSession::ended() {
  if (done_) return;
  done_ = true;
  outq_.clear();
  {
    std::lock_guard lock(server_.mu);
    // The end of an older connection must not satisfy WaitForDisconnect once a newer one is the
    // latest.
    if (server_.current_.get() == this) server_.currentEnded_ = true;
  }
  server_.cv.notify_all();
}

}  // namespace testkit
