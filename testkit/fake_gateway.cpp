#include "testkit/fake_gateway.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testkit/server_websocket.h"
#include "testkit/test_ca.h"

namespace testkit {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The gateway's side of the frame layout, written apart from the client's
// code so that the two check each other.
uint32_t le(const std::string& b, size_t off, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return v;
}

void putLE(std::string& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string streamFrame(uint8_t type, uint16_t stream, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  putLE(out, stream, 2);
  putLE(out, static_cast<uint32_t>(body.size()), 3);
  return out + body;
}

std::string dataFrame(uint16_t stream, uint16_t ackID, bool requiresAck, const std::string& payload) {
  std::string body;
  putLE(body, (ackID & 0x7FFF) | (requiresAck ? 0x8000 : 0), 2);
  return streamFrame(13, stream, body + payload);
}

std::string ackFrame(uint16_t stream, uint16_t ackID) {
  std::string body;
  putLE(body, ackID, 2);
  return streamFrame(12, stream, body);
}

std::vector<FakeGateway::Frame> parseFrames(const std::string& msg, int connection) {
  std::vector<FakeGateway::Frame> out;
  size_t i = 0;
  while (i < msg.size()) {
    FakeGateway::Frame f;
    f.connection = connection;
    f.type = static_cast<uint8_t>(msg[i]);
    const size_t left = msg.size() - i;
    auto unreadable = [&] {
      f.payload = msg.substr(i);
      out.push_back(f);
      i = msg.size();
    };
    switch (f.type) {
      case 4:
      case 9:
      case 10:
        out.push_back(f);
        i += 1;
        break;
      case 14:
        if (left < 3) return unreadable(), out;
        f.stream = static_cast<uint16_t>(le(msg, i + 1, 2));
        out.push_back(f);
        i += 3;
        break;
      case 12:
        if (left < 8) return unreadable(), out;
        f.stream = static_cast<uint16_t>(le(msg, i + 1, 2));
        f.ackID = static_cast<uint16_t>(le(msg, i + 6, 2));
        out.push_back(f);
        i += 8;
        break;
      case 13:
      case 15:
      case 16:
      case 17: {
        if (left < 6) return unreadable(), out;
        const size_t len = le(msg, i + 3, 3);
        if (left < 6 + len) return unreadable(), out;
        f.stream = static_cast<uint16_t>(le(msg, i + 1, 2));
        std::string body = msg.substr(i + 6, len);
        if (f.type == 13 || f.type == 17) {
          const size_t skip = f.type == 17 ? 3 : 2;
          if (body.size() < skip) return unreadable(), out;
          const uint32_t word = le(body, 0, 2);
          f.ackID = static_cast<uint16_t>(word & 0x7FFF);
          f.requiresAck = (word & 0x8000) != 0;
          f.payload = body.substr(skip);
        } else {
          f.payload = std::move(body);
        }
        out.push_back(f);
        i += 6 + len;
        break;
      }
      default:
        unreadable();
    }
  }
  return out;
}

}  // namespace

class Session;

struct FakeGateway::Impl {
  Impl();
  ~Impl();

  // Runs on the I/O thread: the replies a received message calls for.
  std::vector<std::string> repliesTo(const std::vector<Frame>& frames);
  void accept();
  std::shared_ptr<Session> latest() const;

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
  net::ssl::context ssl{net::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Behaviour, guarded by mu.
  bool answerPings = true;
  std::optional<std::string> establishAnswer = std::string(R"({"code":200})");
  bool answerAcks = true;
  Responder responder;
  int reject = 0;
  uint16_t nextAckID = 0;
  // Records, guarded by mu.
  int connections = 0;
  std::vector<Dial> dials;
  std::vector<Frame> frames;
  std::vector<Message> messages;
  std::pair<int, std::string> clientClose{0, ""};
  std::vector<std::weak_ptr<Session>> sessions;
  std::shared_ptr<Session> current;
  bool currentEnded = true;
};

// One client connection; everything runs on the gateway's I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FakeGateway::Impl* gw, tcp::socket socket, int id)
      : gw_(gw), ws_(std::move(socket), gw->ssl), id_(id) {}

  void start() {
    ws_.Start([self = shared_from_this()](bool ok, ServerWebSocket::Request r) { self->onRequest(ok, std::move(r)); });
  }

  // Queues a message, a close frame or a drop; one write runs at a time.
  struct out {
    enum Kind { kMessage, kClose, kDrop } kind = kMessage;
    bool binary = true;
    std::string data;
    int code = 0;
  };
  void queue(out o) {
    if (done_) return;
    if (o.kind == out::kDrop) return drop();
    outq_.push_back(std::move(o));
    // Nothing goes out before the handshake has finished.
    if (open_ && !writing_) writeNext();
  }

  void drop() {
    ws_.Drop();
    ended();
  }

 private:
  void onRequest(bool ok, ServerWebSocket::Request req) {
    if (!ok) return ended();
    int reject;
    {
      std::lock_guard lock(gw_->mu);
      gw_->dials.push_back(FakeGateway::Dial{std::move(req.target), std::move(req.headers)});
      reject = gw_->reject;
    }
    gw_->cv.notify_all();
    if (reject != 0) {
      ws_.Refuse(reject, "refused", [self = shared_from_this()] { self->drop(); });
      return;
    }
    ws_.Accept([self = shared_from_this()](bool ok) {
      if (!ok) return self->ended();
      self->open_ = true;
      self->writeNext();
      self->read();
    });
  }

  void read() {
    ws_.Read([self = shared_from_this()](ServerWebSocket::Received r) { self->onRead(std::move(r)); });
  }

  void onRead(ServerWebSocket::Received r) {
    if (!r.ok) {
      if (r.closed) {
        std::lock_guard lock(gw_->mu);
        gw_->clientClose = {r.closeCode, std::move(r.closeReason)};
      }
      gw_->cv.notify_all();
      return ended();
    }
    FakeGateway::Message m{r.binary, std::move(r.data), id_};
    std::vector<FakeGateway::Frame> frames;
    if (m.binary) frames = parseFrames(m.data, id_);
    {
      std::lock_guard lock(gw_->mu);
      gw_->messages.push_back(m);
      gw_->frames.insert(gw_->frames.end(), frames.begin(), frames.end());
    }
    gw_->cv.notify_all();
    for (auto& reply : gw_->repliesTo(frames)) queue(out{out::kMessage, true, std::move(reply), 0});
    read();
  }

  void writeNext() {
    if (outq_.empty() || done_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    out o = std::move(outq_.front());
    outq_.pop_front();
    auto self = shared_from_this();
    switch (o.kind) {
      case out::kDrop:  // handled by queue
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

  void ended() {
    if (done_) return;
    done_ = true;
    outq_.clear();
    {
      std::lock_guard lock(gw_->mu);
      if (gw_->current.get() == this) gw_->currentEnded = true;
    }
    gw_->cv.notify_all();
  }

  FakeGateway::Impl* gw_;
  ServerWebSocket ws_;
  int id_;
  std::deque<out> outq_;
  bool open_ = false;
  bool writing_ = false;
  bool done_ = false;
};

FakeGateway::Impl::Impl() {
  const Certs& certs = TestCerts();
  ssl.use_certificate_chain(net::buffer(certs.cert_pem));
  ssl.use_private_key(net::buffer(certs.key_pem), net::ssl::context::pem);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  accept();
  thread = std::thread([this] { io.run(); });
}

FakeGateway::Impl::~Impl() {
  net::post(io, [this] {
    error_code ignored;
    acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(mu);
      for (auto& w : sessions) {
        if (auto s = w.lock()) live.push_back(s);
      }
      current.reset();
    }
    for (auto& s : live) s->drop();
  });
  work.reset();
  thread.join();
}

void FakeGateway::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    int id;
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      id = ++connections;
      s = std::make_shared<Session>(this, std::move(socket), id);
      sessions.push_back(s);
      current = s;
      currentEnded = false;
    }
    s->start();
    accept();
  });
}

std::shared_ptr<Session> FakeGateway::Impl::latest() const {
  std::lock_guard lock(mu);
  return current;
}

std::vector<std::string> FakeGateway::Impl::repliesTo(const std::vector<Frame>& received) {
  std::vector<std::string> replies;
  std::lock_guard lock(mu);
  for (const auto& f : received) {
    if (f.type == 9 && answerPings) replies.emplace_back(1, '\x0A');
    if (f.type == 15 && establishAnswer) replies.push_back(streamFrame(15, f.stream, *establishAnswer));
    if (f.type == 13 || f.type == 17) {
      if (f.requiresAck && answerAcks) replies.push_back(ackFrame(f.stream, f.ackID));
      if (responder) {
        if (auto resp = responder(f.stream, f.payload)) {
          replies.push_back(dataFrame(f.stream, nextAckID, true, *resp));
          nextAckID = static_cast<uint16_t>((nextAckID + 1) & 0x7FFF);
        }
      }
    }
  }
  return replies;
}

// --- FakeGateway ---

FakeGateway::FakeGateway() : impl_(std::make_shared<Impl>()) {}
FakeGateway::~FakeGateway() = default;

uint16_t FakeGateway::Port() const { return impl_->port; }
std::string FakeGateway::URL(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void FakeGateway::AnswerPings(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->answerPings = on;
}
void FakeGateway::EstablishAnswer(std::optional<std::string> params) {
  std::lock_guard lock(impl_->mu);
  impl_->establishAnswer = std::move(params);
}
void FakeGateway::AnswerAcks(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->answerAcks = on;
}
void FakeGateway::SetResponder(Responder r) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(r);
}
void FakeGateway::RejectWith(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->reject = status;
}

void FakeGateway::Send(std::string message, bool binary) {
  net::post(impl_->io, [s = impl_->latest(), message = std::move(message), binary]() mutable {
    if (s) s->queue(Session::out{Session::out::kMessage, binary, std::move(message), 0});
  });
}

void FakeGateway::Close(int code, const std::string& reason) {
  net::post(impl_->io, [s = impl_->latest(), reason, code] {
    if (s) s->queue(Session::out{Session::out::kClose, true, reason, code});
  });
}

void FakeGateway::Drop() {
  net::post(impl_->io, [s = impl_->latest()] {
    if (s) s->queue(Session::out{Session::out::kDrop, true, "", 0});
  });
}

std::vector<FakeGateway::Dial> FakeGateway::Dials() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dials;
}
std::vector<FakeGateway::Frame> FakeGateway::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
std::vector<FakeGateway::Message> FakeGateway::Messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
std::pair<int, std::string> FakeGateway::ClientClose() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clientClose;
}

bool FakeGateway::WaitForDials(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->dials.size() >= n; });
}

std::optional<FakeGateway::Frame> FakeGateway::WaitForFrame(const std::function<bool(const Frame&)>& pred,
                                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  std::optional<Frame> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& f : impl_->frames) {
      if (pred(f)) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FakeGateway::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->messages.size() >= n; });
}

bool FakeGateway::WaitForClientClose(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->clientClose.first != 0; });
}

bool FakeGateway::WaitForDisconnect(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->currentEnded; });
}

}  // namespace testkit
