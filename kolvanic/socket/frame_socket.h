// The lowest layer of the encrypted transport: one WebSocket over which
// everything travels as frames, each a 3-byte big-endian length and that many
// bytes. The first frame carries the connection header in front; incoming
// frames are reassembled across messages and handed to Frames one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/base/tasks.h"
#include "platform/websocket/websocket.h"

namespace kolvanic::socket {

// The connection header sent before the first frame: "OX", 6, 3.
inline constexpr std::string_view ConnHeader = "OX\x06\x03";
// Frames of this many bytes or more cannot be sent; also the read limit of one message.
inline constexpr size_t FrameMaxSize = 1 << 24;
inline constexpr size_t FrameLengthSize = 3;

extern const platform::Error ErrFrameTooLarge;      // "frame too large"
extern const platform::Error ErrSocketClosed;       // "frame socket is closed"
extern const platform::Error ErrSocketAlreadyOpen;  // "frame socket is already open"
extern const platform::Error ErrDialFailed;         // "failed to dial ombrix web websocket"

// Carried by a dial error when the server answered the opening handshake
// with an HTTP response instead of upgrading.
struct ErrWithStatusCode : platform::ErrorDetail {
  explicit ErrWithStatusCode(int status) : StatusCode(status) {}
  int StatusCode;
};

class FrameSocket {
 public:
  using DisconnectHandler = std::function<void(const platform::Context& ctx, bool remote)>;

  explicit FrameSocket(util::log::LoggerPtr log);
  // Closes at once and joins the socket's tasks. Must not run on one of them.
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Settings, filled before Connect.
  std::string URL;
  platform::websocket::Header HTTPHeaders;
  platform::websocket::ConnectionSettings HTTPClient;
  std::string Header = std::string(ConnHeader);  // sent in front of the first frame, then emptied

  // Dials and starts the read pump.
  platform::Status Connect(const platform::Context& ctx);
  // Sends one frame as one binary message.
  platform::Status SendFrame(std::string_view data);
  // Code 0 drops the connection at once; a positive code closes with it. A second call does nothing.
  void Close(int code);
  bool IsConnected() const;
  // The connection's own context: ends on Close.
  platform::Context Context() const;
  // Every complete incoming frame; the read pump waits until a reader takes each.
  platform::BoundedQueue<std::string>& Frames() { return frames_; }
  // Told once when the connection ends. Clearing it waits for a call in progress
  // (unless made from within that call).
  void SetOnDisconnect(DisconnectHandler handler);
  const util::log::Logger& Log() const { return *log_; }

 private:
  void readPump(std::shared_ptr<platform::websocket::Conn> conn, platform::Context ctx);
  void processData(std::string_view msg, const platform::Context& ctx);
  void frameComplete(std::string frame, const platform::Context& ctx);

  util::log::LoggerPtr log_;
  platform::BoundedQueue<std::string> frames_{1};
  std::mutex lock_;  // held for the whole of Connect and of Close
  mutable std::mutex connMu_;
  std::shared_ptr<platform::websocket::Conn> conn_;  // guarded by connMu_
  platform::Context parentCtx_;                      // guarded by connMu_
  platform::Context cancelCtx_;                      // guarded by connMu_
  std::atomic<bool> closed_{false};
  std::recursive_mutex onDisconnectMu_;
  DisconnectHandler onDisconnect_;  // guarded by onDisconnectMu_

  // Reassembly, touched only by the read pump.
  size_t incomingLength_ = 0;
  size_t receivedLength_ = 0;
  std::string incoming_;
  bool frameOpen_ = false;
  std::string partialHeader_;

  platform::TaskGroup tasks_{"frame socket"};  // last: joined first on destruction
};

}  // namespace kolvanic::socket
