/*
 * Plays the server end of a framed binary protocol on top of the shared fake WebSocket server. On
 * the I/O thread a binary message is cut into Frame records by parseFrames, stored under mu,
 * announced through cv and handed to repliesTo, which builds the automatic answers. Settings and
 * records sit in Impl and are shared with the test's threads, so both sides lock mu. Scripted
 * actions are posted to the I/O thread, since a session's write queue has no lock.
 */
#include "testkit/fake_gateway.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <mutex>

#include "testkit/fake_websocket_server.h"

namespace testkit {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The gateway's side of the frame layout, written apart from the client's
// code so that the two check each other.
uint32_t le(const std::string& b, size_t off, int n) {
  uint32_t v = 0;
  // The lowest byte comes first: 34 12 reads as 0x1234. The cast to unsigned char keeps a byte
  // such as 0x80 from being sign-extended over the higher bits. Callers check beforehand that off
  // + n lies within b.
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return v;
}

// Bits above the n bytes are dropped without notice, so a value for the 3-byte length must stay
// below 1 << 24.
void putLE(std::string& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 6-byte header is type, stream and body length. The 12-byte body {"code":200} on stream 1
// with type 15 starts 0F 01 00 0C 00 00.
std::string streamFrame(uint8_t type, uint16_t stream, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  putLE(out, stream, 2);
  putLE(out, static_cast<uint32_t>(body.size()), 3);
  return out + body;
}

std::string dataFrame(uint16_t stream, uint16_t ackID, bool requiresAck, const std::string& payload) {
  std::string body;
  // The flag takes the top bit of the ack word: ID 5 that asks for an ack is 0x8005, sent as 05
  // 80. This word counts towards the frame length, so a 3-byte payload gives length 5.
  putLE(body, (ackID & 0x7FFF) | (requiresAck ? 0x8000 : 0), 2);
  return streamFrame(13, stream, body + payload);
}

std::string ackFrame(uint16_t stream, uint16_t ackID) {
  std::string body;
  putLE(body, ackID, 2);
  return streamFrame(12, stream, body);
}

// Frames are read back to back, and one cut off by the end of the message is not joined with the
// next message.
std::vector<FakeGateway::Frame> parseFrames(const std::string& msg, int connection) {
  std::vector<FakeGateway::Frame> out;
  size_t i = 0;
  while (i < msg.size()) {
    FakeGateway::Frame f;
    f.connection = connection;
    f.type = static_cast<uint8_t>(msg[i]);
    const size_t left = msg.size() - i;
    // Without a readable length the next frame's start is unknown, so the rest of the message
    // becomes one last frame's payload and the loop ends.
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
          // Type 17 has one more byte between the ack word and the payload; it is skipped and not
          // recorded.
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

struct FakeGateway::Impl : FakeWebSocketServer {
  Impl() { Start(); }
  ~Impl() override { Stop(); }

  std::shared_ptr<FakeWebSocketSession> NewSession(tcp::socket socket, int connection) override;
  // Runs on the I/O thread: the replies a received message calls for.
  std::vector<std::string> repliesTo(const std::vector<Frame>& frames);
  // Queues on the latest connection, on the I/O thread.
  void queueOnLatest(FakeWebSocketSession::out o) {
    // Latest() is evaluated on the calling thread, so the action stays with the connection that
    // was latest at the call, even if another is accepted before the handler runs. With no
    // connection yet it is dropped.
    net::post(IO(), [s = Latest(), o = std::move(o)]() mutable {
      if (s) s->Queue(std::move(o));
    });
  }

  // Behaviour, guarded by mu.
  bool answerPings = true;
  std::optional<std::string> establishAnswer = std::string(R"({"code":200})");
  bool answerAcks = true;
  Responder responder;
  int reject = 0;
  uint16_t nextAckID = 0;
  // Records, guarded by mu.
  std::vector<Dial> dials;
  std::vector<Frame> frames;
  std::vector<Message> messages;
  std::pair<int, std::string> clientClose{0, ""};
};

namespace {

// One client connection: dials, messages and frames are recorded; the
// gateway's own answers go back at once.
class gatewaySession : public FakeWebSocketSession {
 public:
  gatewaySession(FakeGateway::Impl& gw, tcp::socket socket, int id)
      : FakeWebSocketSession(gw, std::move(socket)), gw_(gw), id_(id) {}

 private:
  int OnUpgrade(ServerWebSocket::Request req) override {
    // A refused dial is recorded too, so WaitForDials counts it. The base session notifies cv
    // after this returns.
    std::lock_guard lock(gw_.mu);
    gw_.dials.push_back(FakeGateway::Dial{std::move(req.target), std::move(req.headers)});
    return gw_.reject;
  }

  void OnClientClose(uint16_t code, std::string reason) override {
    std::lock_guard lock(gw_.mu);
    gw_.clientClose = {code, std::move(reason)};
  }

  bool OnMessage(bool binary, std::string data) override {
    FakeGateway::Message m{binary, std::move(data), id_};
    std::vector<FakeGateway::Frame> frames;
    if (m.binary) frames = parseFrames(m.data, id_);
    {
      // The lock must end with this block, because repliesTo locks mu again and std::mutex is not
      // recursive. Storing the message and its frames under one lock lets a waiter see both
      // together.
      std::lock_guard lock(gw_.mu);
      gw_.messages.push_back(m);
      gw_.frames.insert(gw_.frames.end(), frames.begin(), frames.end());
    }
    gw_.cv.notify_all();
    for (auto& reply : gw_.repliesTo(frames)) Queue(out{out::kMessage, true, std::move(reply), 0});
    return true;
  }

  FakeGateway::Impl& gw_;
  int id_;
};

}  // namespace

std::shared_ptr<FakeWebSocketSession> FakeGateway::Impl::NewSession(tcp::socket socket, int connection) {
  return std::make_shared<gatewaySession>(*this, std::move(socket), connection);
}

// Answers keep the order of the frames, and for one data frame the ack precedes the response. The
// responder runs with mu held, so it must not call gateway methods that lock mu, such as Frames()
// or Send().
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
          // IDs stay within 15 bits, since the top bit is the ack flag: 0x7FFF is followed by 0.
          // The counter is shared by all streams and connections.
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

uint16_t FakeGateway::Port() const { return impl_->Port(); }
std::string FakeGateway::URL(const std::string& path) const { return impl_->URL(path); }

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
  impl_->queueOnLatest({FakeWebSocketSession::out::kMessage, binary, std::move(message), 0});
}

void FakeGateway::Close(int code, const std::string& reason) {
  impl_->queueOnLatest({FakeWebSocketSession::out::kClose, true, reason, code});
}

// Queue acts on a drop at once, so messages still waiting in the queue are lost, whereas Close
// waits its turn behind them.
void FakeGateway::Drop() { impl_->queueOnLatest({FakeWebSocketSession::out::kDrop, true, "", 0}); }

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
  // A wake-up scans again from the oldest frame, so pred may see a frame more than once, and one
  // received before the call can match. pred runs with mu held and must not call locking gateway
  // methods.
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
  return impl_->WaitForDisconnect(timeout);
}

}  // namespace testkit
