#include "testkit/fake_e2ee_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "platform/crypto/crypto.h"
#include "testkit/server_websocket.h"
#include "testkit/test_ca.h"

namespace testkit {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
namespace crypto = platform::crypto;

namespace {

const std::string kHeader("OX\x06\x03", 4);
const std::string kPattern("Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32);

std::string nonce(uint32_t n) {
  std::string iv(12, '\0');
  iv[8] = char(n >> 24);
  iv[9] = char(n >> 16);
  iv[10] = char(n >> 8);
  iv[11] = char(n);
  return iv;
}

// The handshake records, written and read by hand: only length-delimited
// fields of one level, enough for HandshakeMessage and its three parts.
std::string pbVarint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

std::string pbBytes(int field, const std::string& data) {
  return pbVarint(static_cast<uint64_t>(field) << 3 | 2) + pbVarint(data.size()) + data;
}

// The length-delimited fields of a record by number; nullopt when it is not one.
std::optional<std::map<int, std::string>> pbFields(const std::string& data) {
  std::map<int, std::string> out;
  size_t i = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && i < data.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(data[i++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (i < data.size()) {
    uint64_t tag = 0;
    uint64_t len = 0;
    if (!varint(tag) || (tag & 7) != 2 || !varint(len) || len > data.size() - i) return std::nullopt;
    out[static_cast<int>(tag >> 3)] = data.substr(i, len);
    i += len;
  }
  return out;
}

std::string framed(const std::string& data) {
  std::string out;
  out.push_back(char(data.size() >> 16));
  out.push_back(char(data.size() >> 8));
  out.push_back(char(data.size()));
  return out + data;
}

// The responder's side of Noise XX, written apart from the client's code so
// that the two check each other.
struct NoiseServer {
  std::string hash, ck, key;
  uint32_t n = 0;

  void mixHash(const std::string& data) { hash = crypto::Sha256(hash + data); }
  bool mixKey(const std::string& ikm) {
    auto out = crypto::HkdfSha256(ikm, ck, "", 64);
    if (!out) return false;
    ck = out->substr(0, 32);
    key = out->substr(32, 32);
    n = 0;
    return true;
  }
  bool dh(const std::string& priv, const std::string& pub) {
    auto shared = crypto::X25519SharedSecret(priv, pub);
    return shared && mixKey(*shared);
  }
  std::string encrypt(const std::string& plain) {
    auto c = crypto::GcmSeal(key, nonce(n++), plain, hash);
    mixHash(*c);
    return *c;
  }
  std::optional<std::string> decrypt(const std::string& c) {
    auto p = crypto::GcmOpen(key, nonce(n++), c, hash);
    if (!p) return std::nullopt;
    mixHash(c);
    return *p;
  }
};

}  // namespace

class E2EESession;

struct FakeE2EEServer::Impl {
  Impl();
  ~Impl();
  void accept();
  std::shared_ptr<E2EESession> latest() const;

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
  net::ssl::context ssl{net::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;
  crypto::X25519KeyPair static_key;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu.
  std::string serverPayload = "server payload";
  bool records = false;
  bool silent = false;
  int reject = 0;
  int connections = 0;
  std::vector<Dial> dials;
  std::vector<std::string> rawMessages;
  std::vector<std::string> rawFrames;
  std::optional<std::pair<std::string, std::string>> clientIdentity;
  std::vector<std::string> frames;
  int decryptFailures = 0;
  std::string handshakeError;
  int clientClose = 0;
  int handshakes = 0;
  std::vector<std::string> greeting;
  FakeE2EEServer::Responder responder;
  std::vector<std::weak_ptr<E2EESession>> sessions;
  std::shared_ptr<E2EESession> current;
  bool currentEnded = true;
};

class E2EESession : public std::enable_shared_from_this<E2EESession> {
 public:
  E2EESession(FakeE2EEServer::Impl* srv, tcp::socket socket) : srv_(srv), ws_(std::move(socket), srv->ssl) {}

  void start() {
    ws_.Start([self = shared_from_this()](bool ok, ServerWebSocket::Request r) { self->onRequest(ok, std::move(r)); });
  }

  struct out {
    enum Kind { kMessage, kClose, kDrop } kind = kMessage;
    std::string data;
    int code = 0;
  };
  void queue(out o) {
    if (done_) return;
    if (o.kind == out::kDrop) return drop();
    outq_.push_back(std::move(o));
    if (open_ && !writing_) writeNext();
  }
  void sendEncrypted(const std::string& plain, bool tamper) {
    if (!transport_) return;
    auto c = crypto::GcmSeal(writeKey_, nonce(writeCounter_++), plain);
    if (tamper) (*c)[0] ^= 0x01;
    queue(out{out::kMessage, framed(*c), 0});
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
      std::lock_guard lock(srv_->mu);
      srv_->dials.push_back(FakeE2EEServer::Dial{std::move(req.target), std::move(req.headers)});
      reject = srv_->reject;
    }
    srv_->cv.notify_all();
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
        std::lock_guard lock(srv_->mu);
        srv_->clientClose = r.closeCode;
      }
      srv_->cv.notify_all();
      return ended();
    }
    std::string msg = std::move(r.data);
    {
      std::lock_guard lock(srv_->mu);
      srv_->rawMessages.push_back(msg);
    }
    srv_->cv.notify_all();
    if (!sawHeader_) {
      if (msg.compare(0, kHeader.size(), kHeader) != 0) return fail("missing connection header");
      sawHeader_ = true;
      msg.erase(0, kHeader.size());
    }
    pending_ += msg;
    while (pending_.size() >= 3) {
      const size_t len = size_t(uint8_t(pending_[0])) << 16 | size_t(uint8_t(pending_[1])) << 8 | uint8_t(pending_[2]);
      if (pending_.size() < 3 + len) break;
      std::string frame = pending_.substr(3, len);
      pending_.erase(0, 3 + len);
      {
        std::lock_guard lock(srv_->mu);
        srv_->rawFrames.push_back(frame);
      }
      onFrame(frame);
      if (done_) return;
    }
    read();
  }

  void onFrame(const std::string& frame) {
    switch (phase_) {
      case 0: {  // the client's ephemeral key
        bool records = false;
        bool silent = false;
        {
          std::lock_guard lock(srv_->mu);
          records = srv_->records;
          silent = srv_->silent;
        }
        records_ = records;
        if (records) {
          auto msg = pbFields(frame);
          auto hello = msg && msg->count(2) ? pbFields(msg->at(2)) : std::nullopt;
          if (!hello || !hello->count(1)) return fail("client hello is not a HandshakeMessage with clientHello");
          clientEphemeral_ = hello->at(1);
          if (clientEphemeral_.size() != 32) return fail("client ephemeral is not 32 bytes");
        } else {
          if (frame.size() != 32) return fail("client hello is not 32 bytes");
          clientEphemeral_ = frame;
        }
        if (silent) return;
        noise_.hash = kPattern;
        noise_.ck = kPattern;
        noise_.key = kPattern;
        noise_.mixHash(kHeader);
        noise_.mixHash(clientEphemeral_);
        ephemeral_ = *crypto::X25519Generate();
        noise_.mixHash(ephemeral_.public_key);
        if (!noise_.dh(ephemeral_.private_key, clientEphemeral_)) return fail("ee failed");
        std::string staticEnc = noise_.encrypt(srv_->static_key.public_key);
        if (!noise_.dh(srv_->static_key.private_key, clientEphemeral_)) return fail("es failed");
        std::string payload;
        {
          std::lock_guard lock(srv_->mu);
          payload = srv_->serverPayload;
        }
        std::string payloadEnc = noise_.encrypt(payload);
        if (records) {
          queue(out{out::kMessage,
                    framed(pbBytes(3, pbBytes(1, ephemeral_.public_key) + pbBytes(2, staticEnc) + pbBytes(3, payloadEnc))),
                    0});
        } else {
          queue(out{out::kMessage, framed(ephemeral_.public_key + staticEnc + payloadEnc), 0});
        }
        phase_ = 1;
        return;
      }
      case 1: {  // the client's static key and payload
        std::string staticPart;
        std::string payloadPart;
        if (records_) {
          auto msg = pbFields(frame);
          auto finish = msg && msg->count(4) ? pbFields(msg->at(4)) : std::nullopt;
          if (!finish || !finish->count(1) || !finish->count(2)) {
            return fail("client finish is not a HandshakeMessage with clientFinish");
          }
          staticPart = finish->at(1);
          payloadPart = finish->at(2);
        } else {
          if (frame.size() < 48 + 16) return fail("client finish too short");
          staticPart = frame.substr(0, 48);
          payloadPart = frame.substr(48);
        }
        auto clientStatic = noise_.decrypt(staticPart);
        if (!clientStatic) return fail("cannot decrypt the client's static key");
        if (!noise_.dh(ephemeral_.private_key, *clientStatic)) return fail("se failed");
        auto payload = noise_.decrypt(payloadPart);
        if (!payload) return fail("cannot decrypt the client's payload");
        auto keys = crypto::HkdfSha256("", noise_.ck, "", 64);
        readKey_ = keys->substr(0, 32);  // the client's write key
        writeKey_ = keys->substr(32, 32);
        transport_ = true;
        phase_ = 2;
        std::vector<std::string> greeting;
        {
          std::lock_guard lock(srv_->mu);
          srv_->clientIdentity = std::make_pair(*clientStatic, *payload);
          ++srv_->handshakes;
          greeting = srv_->greeting;
        }
        srv_->cv.notify_all();
        for (const auto& g : greeting) sendEncrypted(g, false);
        return;
      }
      default: {
        auto plain = crypto::GcmOpen(readKey_, nonce(readCounter_++), frame);
        FakeE2EEServer::Responder responder;
        {
          std::lock_guard lock(srv_->mu);
          if (plain) {
            srv_->frames.push_back(*plain);
          } else {
            ++srv_->decryptFailures;
          }
          responder = srv_->responder;
        }
        srv_->cv.notify_all();
        if (plain && responder) {
          for (const auto& answer : responder(*plain)) sendEncrypted(answer, false);
        }
      }
    }
  }

  void fail(const std::string& why) {
    {
      std::lock_guard lock(srv_->mu);
      srv_->handshakeError = why;
    }
    srv_->cv.notify_all();
    drop();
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
    if (o.kind == out::kClose) {
      ws_.Close(static_cast<uint16_t>(o.code), "", [self] { self->writeNext(); });
      return;
    }
    ws_.Write(true, std::move(o.data), [self](bool ok) {
      if (!ok) return self->ended();
      self->writeNext();
    });
  }

  void ended() {
    if (done_) return;
    done_ = true;
    outq_.clear();
    {
      std::lock_guard lock(srv_->mu);
      if (srv_->current.get() == this) srv_->currentEnded = true;
    }
    srv_->cv.notify_all();
  }

  FakeE2EEServer::Impl* srv_;
  ServerWebSocket ws_;
  std::deque<out> outq_;
  bool open_ = false, writing_ = false, done_ = false;
  bool sawHeader_ = false;
  std::string pending_;
  int phase_ = 0;
  bool records_ = false;
  NoiseServer noise_;
  std::string clientEphemeral_;
  crypto::X25519KeyPair ephemeral_;
  bool transport_ = false;
  std::string writeKey_, readKey_;
  uint32_t writeCounter_ = 0, readCounter_ = 0;
};

FakeE2EEServer::Impl::Impl() {
  static_key = *crypto::X25519Generate();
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

FakeE2EEServer::Impl::~Impl() {
  net::post(io, [this] {
    error_code ignored;
    acceptor.close(ignored);
    std::vector<std::shared_ptr<E2EESession>> live;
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

void FakeE2EEServer::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    std::shared_ptr<E2EESession> s;
    {
      std::lock_guard lock(mu);
      ++connections;
      s = std::make_shared<E2EESession>(this, std::move(socket));
      sessions.push_back(s);
      current = s;
      currentEnded = false;
      rawFrames.clear();
      frames.clear();
      clientIdentity.reset();
      handshakeError.clear();
      decryptFailures = 0;
    }
    s->start();
    accept();
  });
}

std::shared_ptr<E2EESession> FakeE2EEServer::Impl::latest() const {
  std::lock_guard lock(mu);
  return current;
}

FakeE2EEServer::FakeE2EEServer() : impl_(std::make_shared<Impl>()) {}
FakeE2EEServer::~FakeE2EEServer() = default;

uint16_t FakeE2EEServer::Port() const { return impl_->port; }
std::string FakeE2EEServer::URL(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(impl_->port) + path;
}
std::string FakeE2EEServer::StaticPublicKey() const { return impl_->static_key.public_key; }

void FakeE2EEServer::SetServerPayload(std::string payload) {
  std::lock_guard lock(impl_->mu);
  impl_->serverPayload = std::move(payload);
}
void FakeE2EEServer::UseHandshakeRecords(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->records = on;
}
void FakeE2EEServer::SetSilent(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = on;
}
void FakeE2EEServer::RejectWith(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->reject = status;
}

void FakeE2EEServer::SetGreeting(std::vector<std::string> frames) {
  std::lock_guard lock(impl_->mu);
  impl_->greeting = std::move(frames);
}
void FakeE2EEServer::SetResponder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

void FakeE2EEServer::SendFrame(std::string plaintext, bool tamper) {
  net::post(impl_->io, [s = impl_->latest(), p = std::move(plaintext), tamper] {
    if (s) s->sendEncrypted(p, tamper);
  });
}
void FakeE2EEServer::SendRaw(std::string message) {
  net::post(impl_->io, [s = impl_->latest(), m = std::move(message)]() mutable {
    if (s) s->queue(E2EESession::out{E2EESession::out::kMessage, std::move(m), 0});
  });
}
void FakeE2EEServer::Close(int code) {
  net::post(impl_->io, [s = impl_->latest(), code] {
    if (s) s->queue(E2EESession::out{E2EESession::out::kClose, "", code});
  });
}
void FakeE2EEServer::Drop() {
  net::post(impl_->io, [s = impl_->latest()] {
    if (s) s->queue(E2EESession::out{E2EESession::out::kDrop, "", 0});
  });
}

#define FAKE_E2EE_GETTER(type, name, field) \
  type FakeE2EEServer::name() const {       \
    std::lock_guard lock(impl_->mu);        \
    return impl_->field;                    \
  }
FAKE_E2EE_GETTER(std::vector<FakeE2EEServer::Dial>, Dials, dials)
FAKE_E2EE_GETTER(std::vector<std::string>, RawMessages, rawMessages)
FAKE_E2EE_GETTER(std::vector<std::string>, RawFrames, rawFrames)
FAKE_E2EE_GETTER(std::vector<std::string>, Frames, frames)
FAKE_E2EE_GETTER(int, DecryptFailures, decryptFailures)
FAKE_E2EE_GETTER(std::string, HandshakeError, handshakeError)
FAKE_E2EE_GETTER(int, ClientCloseCode, clientClose)
FAKE_E2EE_GETTER(int, Handshakes, handshakes)
#undef FAKE_E2EE_GETTER

std::optional<std::pair<std::string, std::string>> FakeE2EEServer::ClientIdentity() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clientIdentity;
}

bool FakeE2EEServer::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->rawMessages.size() >= n; });
}
bool FakeE2EEServer::WaitForHandshake(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->clientIdentity.has_value(); });
}
bool FakeE2EEServer::WaitForHandshakes(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->handshakes >= n; });
}
bool FakeE2EEServer::WaitForFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
}
bool FakeE2EEServer::WaitForDecryptFailures(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->decryptFailures >= n; });
}
bool FakeE2EEServer::WaitForClientClose(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->clientClose != 0; });
}
bool FakeE2EEServer::WaitForDisconnect(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->currentEnded; });
}

}  // namespace testkit
