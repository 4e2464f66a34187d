/*
 * Plays the responder of a Noise XX handshake over WebSocket, then exchanges AES-GCM frames with
 * the client under test. A session cuts incoming messages into length-prefixed frames, takes them
 * through the handshake phases and records what it saw in Impl. Tests run on other threads: they
 * change settings and read records under Impl's mu, and wait on its cv for the records to arrive.
 * Sends asked for by a test are posted to the I/O thread, where they go to the connection that was
 * the latest at the time of the call.
 */
#include "testkit/fake_e2ee_server.h"

#include <boost/asio/post.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "platform/crypto/crypto.h"
#include "testkit/fake_websocket_server.h"

namespace testkit {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace crypto = platform::crypto;

namespace {

// The client's first message must start with these bytes. They are also mixed into the handshake
// hash, so both sides must agree on them.
const std::string kHeader("OX\x06\x03", 4);
// The explicit length keeps the trailing NULs: the 28-character protocol name is padded to the 32
// bytes of a SHA-256 hash.
const std::string kPattern("Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32);

// The counter goes big-endian into the last four of the 12 IV bytes, the rest stay zero: n = 258
// ends in 01 02.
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
  // Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes ac 02.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// The low three bits of the tag hold wire type 2, length-delimited. Field 3 with "ab" gives 1a 02
// 61 62.
std::string pbBytes(int field, const std::string& data) {
  return pbVarint(static_cast<uint64_t>(field) << 3 | 2) + pbVarint(data.size()) + data;
}

// The length-delimited fields of a record by number; nullopt when it is not one.
std::optional<std::map<int, std::string>> pbFields(const std::string& data) {
  std::map<int, std::string> out;
  size_t i = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    // Fails when the data ends inside a number or when ten bytes pass without a final one.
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
    // Comparing len with the bytes left, rather than adding it to i, cannot overflow on a huge
    // length.
    if (!varint(tag) || (tag & 7) != 2 || !varint(len) || len > data.size() - i) return std::nullopt;
    // A repeated field keeps its last value. Empty data gives an empty map, not nullopt.
    out[static_cast<int>(tag >> 3)] = data.substr(i, len);
    i += len;
  }
  return out;
}

// Prefixes a three-byte big-endian length, so data must stay below 16 MiB: 300 bytes get 00 01 2c.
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
  // hash covers everything exchanged so far, ck carries the secrets of all key agreements so far,
  // and key with counter n encrypts the next handshake part.
  std::string hash, ck, key;
  uint32_t n = 0;

  void mixHash(const std::string& data) { hash = crypto::Sha256(hash + data); }
  // Replaces both ck and key from the new secret and the old ck. The counter may restart at 0
  // because the key is new.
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
  // The hash before this part is the associated data, and the ciphertext is mixed in afterwards.
  // The peer must keep the same order or its next decryption fails.
  std::string encrypt(const std::string& plain) {
    auto c = crypto::GcmSeal(key, nonce(n++), plain, hash);
    mixHash(*c);
    return *c;
  }
  // A failure leaves the hash as it was, but the counter has already moved on.
  std::optional<std::string> decrypt(const std::string& c) {
    auto p = crypto::GcmOpen(key, nonce(n++), c, hash);
    if (!p) return std::nullopt;
    mixHash(c);
    return *p;
  }
};

}  // namespace

// State shared between the sessions and the test's threads. The sessions hold a plain pointer to
// it.
struct FakeE2EEServer::Impl : FakeWebSocketServer {
  Impl() {
    // Set before Start() so that the first connection already finds the key.
    static_key = *crypto::X25519Generate();
    Start();
  }
  // Stopping here, not in the base destructor, comes while the members below and the NewSession
  // override still exist.
  ~Impl() override { Stop(); }

  std::shared_ptr<FakeWebSocketSession> NewSession(tcp::socket socket, int connection) override;
  // Runs `f` with the latest connection on the I/O thread, when there is one.
  template <class F>
  void onLatest(F f);

  crypto::X25519KeyPair static_key;

  // Guarded by mu.
  std::string serverPayload = "server payload";
  bool records = false;
  bool silent = false;
  int reject = 0;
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
};

// One client connection: the frame layer, the server's side of the
// handshake, then encrypted frames both ways.
class E2EESession : public FakeWebSocketSession {
 public:
  E2EESession(FakeE2EEServer::Impl& srv, tcp::socket socket) : FakeWebSocketSession(srv, std::move(socket)), srv_(&srv) {}

  // Does nothing until the handshake has produced the write key, so an early send is lost rather
  // than queued.
  void sendEncrypted(const std::string& plain, bool tamper) {
    if (!transport_) return;
    auto c = crypto::GcmSeal(writeKey_, nonce(writeCounter_++), plain);
    // One bit flipped after sealing makes the client's authentication fail, while the frame's
    // length and the write counter stay right.
    if (tamper) (*c)[0] ^= 0x01;
    Queue(out{out::kMessage, true, framed(*c), 0});
  }

 private:
  // The dial is recorded even when the status returned refuses it.
  int OnUpgrade(ServerWebSocket::Request req) override {
    std::lock_guard lock(srv_->mu);
    srv_->dials.push_back(FakeE2EEServer::Dial{std::move(req.target), std::move(req.headers)});
    return srv_->reject;
  }

  void OnClientClose(uint16_t code, std::string) override {
    std::lock_guard lock(srv_->mu);
    srv_->clientClose = code;
  }

  bool OnMessage(bool, std::string msg) override {
    {
      std::lock_guard lock(srv_->mu);
      srv_->rawMessages.push_back(msg);
    }
    srv_->cv.notify_all();
    // The header must arrive whole at the start of the first message; a frame may follow it in the
    // same message or come later.
    if (!sawHeader_) {
      if (msg.compare(0, kHeader.size(), kHeader) != 0) {
        fail("missing connection header");
        return false;
      }
      sawHeader_ = true;
      msg.erase(0, kHeader.size());
    }
    // Frame and message borders are independent: a message may hold several frames or part of one.
    // The prefix 00 01 2c means 300, so nothing is taken until 303 bytes are pending.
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
      // A frame can end the connection through fail(); the bytes behind it are then left unread.
      if (Done()) return false;
    }
    return true;
  }

  // phase_ picks the meaning of a frame: 0 the client's hello, 1 its finish, 2 encrypted traffic.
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
        // Kept for the session, so that the finish is parsed in the same format as the hello even
        // if a test switches the setting in between.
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
        // phase_ stays 0, so a further frame would be read as a hello again.
        if (silent) return;
        // The key set here is a placeholder: the first dh() replaces it before anything is
        // encrypted.
        noise_.hash = kPattern;
        noise_.ck = kPattern;
        noise_.key = kPattern;
        noise_.mixHash(kHeader);
        noise_.mixHash(clientEphemeral_);
        ephemeral_ = *crypto::X25519Generate();
        noise_.mixHash(ephemeral_.public_key);
        // The first agreement joins the two ephemeral keys and protects the server's static key.
        // The second, below, adds that static key, so the payload can be read only if both match.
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
          Queue(out{out::kMessage, true,
                    framed(pbBytes(3, pbBytes(1, ephemeral_.public_key) + pbBytes(2, staticEnc) + pbBytes(3, payloadEnc))),
                    0});
        } else {
          // Without records the parts are simply joined: 32 bytes of key, 48 of encrypted static
          // key, then the payload with its 16-byte tag. The default 14-byte payload makes 32 + 48
          // + 30 = 110 bytes.
          Queue(out{out::kMessage, true, framed(ephemeral_.public_key + staticEnc + payloadEnc), 0});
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
          // 48 is a 32-byte key with its 16-byte tag; a further 16 is the tag of an empty payload.
          if (frame.size() < 48 + 16) return fail("client finish too short");
          staticPart = frame.substr(0, 48);
          payloadPart = frame.substr(48);
        }
        // Uses counter 1 of the key that sealed the server's payload with counter 0. The agreement
        // below then brings a new key for the client's payload.
        auto clientStatic = noise_.decrypt(staticPart);
        if (!clientStatic) return fail("cannot decrypt the client's static key");
        if (!noise_.dh(ephemeral_.private_key, *clientStatic)) return fail("se failed");
        auto payload = noise_.decrypt(payloadPart);
        if (!payload) return fail("cannot decrypt the client's payload");
        // The final ck is split into one key for each direction, and the handshake key is not used
        // again.
        auto keys = crypto::HkdfSha256("", noise_.ck, "", 64);
        readKey_ = keys->substr(0, 32);  // the client's write key
        writeKey_ = keys->substr(32, 32);
        // Must come before the greeting, which sendEncrypted would otherwise discard.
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
        // The read counter advances even when opening fails, so after one damaged frame the
        // following ones still line up with the client's counter.
        auto plain = crypto::GcmOpen(readKey_, nonce(readCounter_++), frame);
        FakeE2EEServer::Responder responder;
        {
          std::lock_guard lock(srv_->mu);
          if (plain) {
            srv_->frames.push_back(*plain);
          } else {
            ++srv_->decryptFailures;
          }
          // Copied so that it runs without mu held; it may then call the server's getters, which
          // take mu. Waiters are woken before the answers are sent.
          responder = srv_->responder;
        }
        srv_->cv.notify_all();
        if (plain && responder) {
          for (const auto& answer : responder(*plain)) sendEncrypted(answer, false);
        }
      }
    }
  }

  // The reason is stored before the connection is dropped, so a test that sees the disconnect can
  // read why.
  void fail(const std::string& why) {
    {
      std::lock_guard lock(srv_->mu);
      srv_->handshakeError = why;
    }
    srv_->cv.notify_all();
    Drop();
  }

  FakeE2EEServer::Impl* srv_;
  bool sawHeader_ = false;
  std::string pending_;
  int phase_ = 0;
  bool records_ = false;
  NoiseServer noise_;
  std::string clientEphemeral_;
  crypto::X25519KeyPair ephemeral_;
  bool transport_ = false;
  // Each direction has its own key and counter, so sends and receives never share a nonce
  // sequence.
  std::string writeKey_, readKey_;
  uint32_t writeCounter_ = 0, readCounter_ = 0;
};

// rawMessages, dials, handshakes and clientClose are not reset: they run on across connections,
// and so do the test's settings.
std::shared_ptr<FakeWebSocketSession> FakeE2EEServer::Impl::NewSession(tcp::socket socket, int) {
  // The records of a connection start afresh.
  rawFrames.clear();
  frames.clear();
  clientIdentity.reset();
  handshakeError.clear();
  decryptFailures = 0;
  return std::make_shared<E2EESession>(*this, std::move(socket));
}

template <class F>
void FakeE2EEServer::Impl::onLatest(F f) {
  // Latest() is evaluated in the caller, so a connection made before the task runs does not
  // receive it. The shared pointer keeps the session alive until then. The cast holds because
  // NewSession makes nothing but E2EESession.
  net::post(IO(), [s = std::static_pointer_cast<E2EESession>(Latest()), f = std::move(f)]() mutable {
    if (s) f(*s);
  });
}

FakeE2EEServer::FakeE2EEServer() : impl_(std::make_shared<Impl>()) {}
FakeE2EEServer::~FakeE2EEServer() = default;

uint16_t FakeE2EEServer::Port() const { return impl_->Port(); }
std::string FakeE2EEServer::URL(const std::string& path) const { return impl_->URL(path); }
// Needs no lock, since the key is not changed after construction.
std::string FakeE2EEServer::StaticPublicKey() const { return impl_->static_key.public_key; }

// Each setting is read when it is needed: the status at the upgrade, payload, records and silence
// at the client's hello, the greeting at the end of the handshake, the responder at each frame. A
// later change does not affect steps already taken.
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

// Has no effect without a connection or before its handshake is done, so wait for the handshake
// first.
void FakeE2EEServer::SendFrame(std::string plaintext, bool tamper) {
  impl_->onLatest([p = std::move(plaintext), tamper](E2EESession& s) { s.sendEncrypted(p, tamper); });
}
// Sent without length prefix or encryption, and without using up a write counter, so encrypted
// frames after it still open.
void FakeE2EEServer::SendRaw(std::string message) {
  impl_->onLatest([m = std::move(message)](E2EESession& s) mutable {
    s.Queue({FakeWebSocketSession::out::kMessage, true, std::move(m), 0});
  });
}
void FakeE2EEServer::Close(int code) {
  impl_->onLatest([code](E2EESession& s) { s.Queue({FakeWebSocketSession::out::kClose, true, "", code}); });
}
void FakeE2EEServer::Drop() {
  impl_->onLatest([](E2EESession& s) { s.Queue({FakeWebSocketSession::out::kDrop, true, "", 0}); });
}

// Getters return a copy made under mu, so the result stays stable while the session goes on
// recording.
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

// Counts messages over all connections, the one with the header included. Like the other waits on
// cv here, it gives false if the timeout passes first.
bool FakeE2EEServer::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->rawMessages.size() >= n; });
}
// Looks at the latest connection, whereas WaitForHandshakes counts all of them and suits a test of
// reconnecting.
bool FakeE2EEServer::WaitForHandshake(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->clientIdentity.has_value(); });
}
bool FakeE2EEServer::WaitForHandshakes(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->handshakes >= n; });
}
// Frames are cleared for each new connection, so n counts those decrypted on the latest one.
bool FakeE2EEServer::WaitForFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
}
bool FakeE2EEServer::WaitForDecryptFailures(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->decryptFailures >= n; });
}
// A code left by an earlier connection satisfies this at once.
bool FakeE2EEServer::WaitForClientClose(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->clientClose != 0; });
}
bool FakeE2EEServer::WaitForDisconnect(std::chrono::milliseconds timeout) const {
  return impl_->WaitForDisconnect(timeout);
}

}  // namespace testkit
