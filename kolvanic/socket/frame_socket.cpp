/*
 * Moves length-prefixed frames over one WebSocket connection. Connect dials and starts a read-pump
 * task, which passes the bytes of each binary message to processData; that cuts or joins them into
 * frames, and frameComplete queues them for whoever reads Frames(). Outgoing frames skip the tasks
 * and are written on the caller's thread. Explicit closes and failed reads both end in Close,
 * where taking conn_ out decides who reports the disconnect. lock_ keeps Connect and Close apart,
 * while connMu_ is held just long enough to copy or swap the connection, so senders do not wait
 * for a dial.
 */
#include "kolvanic/socket/frame_socket.h"

#include <cstring>

namespace kolvanic::socket {

namespace ws = platform::websocket;

const platform::Error ErrFrameTooLarge = platform::Error::Sentinel("frame too large");
const platform::Error ErrSocketClosed = platform::Error::Sentinel("frame socket is closed");
const platform::Error ErrSocketAlreadyOpen = platform::Error::Sentinel("frame socket is already open");
const platform::Error ErrDialFailed = platform::Error::Sentinel("failed to dial ombrix web websocket");

namespace {
// The task group refuses work only once the socket is being destroyed, and
// then nothing is left to run it for.
constexpr std::string_view kGroupClosing = "the socket is going away";
}  // namespace

FrameSocket::FrameSocket(util::log::LoggerPtr log) : log_(std::move(log)) {
  // Starts out cancelled, so Context() reports an ended connection before the first Connect.
  cancelCtx_ = platform::WithCancel(platform::Background());
  cancelCtx_.Cancel();
}

FrameSocket::~FrameSocket() {
  // Cleared first, because Close queues a disconnect callback for a live connection and the
  // handler must not run during destruction. The connection and its context then end before the
  // join, which would otherwise wait for a pump still blocked reading.
  SetOnDisconnect(nullptr);
  Close(0);
  frames_.Close();
  tasks_.Close();
}

platform::Status FrameSocket::Connect(const platform::Context& ctx) {
  std::lock_guard lock(lock_);
  if (IsConnected()) return platform::Fail(ErrSocketAlreadyOpen);
  // A child of the caller's context: ending that one later ends the connection's reads too, so it
  // has to outlive the dial.
  auto cancelCtx = platform::WithCancel(ctx);
  log_->Debugf("Dialing {}", URL);
  ws::DialOptions opts{HTTPClient, HTTPHeaders};
  auto conn = ws::Dial(ctx, URL, opts);
  if (!conn) {
    platform::Error dialErr = conn.error();
    // Swaps the WebSocket library's handshake detail for ErrWithStatusCode, so callers can find
    // the HTTP status, such as 403, through the wrapped chain.
    if (auto* hs = platform::As<ws::HandshakeDetail>(dialErr)) {
      dialErr = platform::Error::WithDetail(dialErr.Text(), std::make_shared<ErrWithStatusCode>(hs->StatusCode));
    }
    cancelCtx.Cancel();
    return platform::Fail(platform::Error::WrapAll({ErrDialFailed, dialErr}, "%w: %w"));
  }
  std::shared_ptr<ws::Conn> shared(std::move(*conn));
  shared->SetReadLimit(FrameMaxSize);  // a larger message ends the connection
  {
    std::lock_guard cl(connMu_);
    conn_ = shared;
    parentCtx_ = ctx;
    cancelCtx_ = cancelCtx;
  }
  closed_ = false;
  // The pump holds its own reference and context, so Close can empty conn_ while a read is still
  // running.
  auto started = tasks_.Go("read pump", [this, shared, cancelCtx](const platform::Context&) { readPump(shared, cancelCtx); });
  if (!started) {
    std::lock_guard cl(connMu_);
    conn_.reset();
    cancelCtx.Cancel();
    return platform::Fail(started.error());
  }
  return platform::Ok();
}

platform::Status FrameSocket::SendFrame(std::string_view data) {
  std::shared_ptr<ws::Conn> conn;
  platform::Context ctx;
  {
    std::lock_guard cl(connMu_);
    conn = conn_;
    ctx = cancelCtx_;
  }
  if (!conn) return platform::Fail(ErrSocketClosed);
  // Three bytes count up to 16,777,215; a frame of 16,777,216 would go out with length 00 00 00.
  if (data.size() >= FrameMaxSize) {
    return platform::Fail(platform::Wrapf(ErrFrameTooLarge, "%w (got " + std::to_string(data.size()) +
                                                                " bytes, max " + std::to_string(FrameMaxSize) + " bytes)"));
  }
  // Only the first frame, sent by the handshake before any other sender exists, carries the header.
  std::string buf;
  buf.reserve(Header.size() + FrameLengthSize + data.size());
  buf += Header;
  Header.clear();
  buf.push_back(char(data.size() >> 16));
  buf.push_back(char(data.size() >> 8));
  buf.push_back(char(data.size()));
  buf += data;
  return conn->Write(ctx, ws::MessageType::kBinary, buf);
}

void FrameSocket::Close(int code) {
  std::lock_guard lock(lock_);
  std::shared_ptr<ws::Conn> conn;
  platform::Context parent;
  {
    std::lock_guard cl(connMu_);
    conn = std::move(conn_);
    conn_.reset();
    parent = parentCtx_;
  }
  if (!conn) return;
  // Set before the connection closes, so the pump does not log the read that this breaks as an
  // error.
  closed_ = true;
  if (code > 0) {
    if (auto st = conn->Close(code, ""); !st) log_->Warnf("Error sending close to websocket: {}", st.error().Text());
  } else if (auto st = conn->CloseNow(); !st) {
    log_->Debugf("Error force closing websocket: {}", st.error().Text());
  }
  Context().Cancel();
  const bool remote = code == 0;
  // Runs as a task because lock_ is held here and is not recursive: a handler calling Connect or
  // Close directly would deadlock. It gets the parent context, since the connection's own has just
  // been cancelled.
  auto started = tasks_.Go("disconnect callback", [this, parent, remote](const platform::Context&) {
    std::lock_guard cb(onDisconnectMu_);
    if (onDisconnect_) onDisconnect_(parent, remote);
  });
  platform::IgnoreError(started, kGroupClosing);
}

bool FrameSocket::IsConnected() const {
  std::lock_guard cl(connMu_);
  return conn_ != nullptr;
}

platform::Context FrameSocket::Context() const {
  std::lock_guard cl(connMu_);
  return cancelCtx_;
}

void FrameSocket::SetOnDisconnect(DisconnectHandler handler) {
  std::lock_guard cb(onDisconnectMu_);
  onDisconnect_ = std::move(handler);
}

void FrameSocket::readPump(std::shared_ptr<ws::Conn> conn, platform::Context ctx) {
  log_->Debugf("Frame websocket read pump starting {}", static_cast<const void*>(this));
  for (;;) {
    auto msg = conn->Read(ctx);
    if (!msg) {
      if (!closed_ && !platform::Is(ctx.Err(), platform::ErrCanceled)) {
        log_->Errorf("Error reading from websocket: {}", msg.error().Text());
      }
      break;
    }
    if (msg->Type != ws::MessageType::kBinary) {
      log_->Warnf("Got unexpected websocket message type {}", static_cast<int>(msg->Type));
      continue;
    }
    processData(msg->Data, ctx);
    if (ctx.Done()) break;
  }
  log_->Debugf("Frame websocket read pump exiting {}", static_cast<const void*>(this));
  platform::IgnoreError(tasks_.Go("close after read", [this](const platform::Context&) { Close(0); }), kGroupClosing);
}

void FrameSocket::processData(std::string_view msg, const platform::Context& ctx) {
  // Declared outside the branch because msg may point into it for the rest of the call. A prefix
  // split as 00 03 and E8 is joined here to 00 03 E8, a length of 1000.
  std::string joined;
  if (!partialHeader_.empty()) {
    joined = partialHeader_;
    joined += msg;
    partialHeader_.clear();
    msg = joined;
  }
  while (!msg.empty()) {
    if (frameOpen_) {
      const size_t need = incomingLength_ - receivedLength_;
      if (msg.size() < need) {
        std::memcpy(incoming_.data() + receivedLength_, msg.data(), msg.size());
        receivedLength_ += msg.size();
        return;
      }
      std::memcpy(incoming_.data() + receivedLength_, msg.data(), need);
      msg.remove_prefix(need);
      frameComplete(std::move(incoming_), ctx);
      continue;
    }
    if (msg.size() < FrameLengthSize) {
      log_->Warnf("Received partial header (report if this happens often)");
      partialHeader_ = std::string(msg);
      return;
    }
    // The casts matter where char is signed: E8 would otherwise extend into the higher bits. A
    // length of zero takes the branch below and yields an empty frame.
    const size_t length = size_t(uint8_t(msg[0])) << 16 | size_t(uint8_t(msg[1])) << 8 | uint8_t(msg[2]);
    msg.remove_prefix(FrameLengthSize);
    if (msg.size() >= length) {
      frameComplete(std::string(msg.substr(0, length)), ctx);
      msg.remove_prefix(length);
      continue;
    }
    incoming_.assign(length, '\0');
    std::memcpy(incoming_.data(), msg.data(), msg.size());
    incomingLength_ = length;
    receivedLength_ = msg.size();
    frameOpen_ = true;
    return;
  }
}

void FrameSocket::frameComplete(std::string frame, const platform::Context& ctx) {
  incoming_.clear();
  frameOpen_ = false;
  partialHeader_.clear();
  incomingLength_ = 0;
  receivedLength_ = 0;
  // Comes last and waits while the one-slot queue is full, which holds the pump back from reading
  // more.
  platform::IgnoreError(frames_.Push(ctx, std::move(frame)), "a frame that arrives after its connection ended is dropped");
}

}  // namespace kolvanic::socket
