// The client's end of one gateway connection: dialing, the per-connection read
// loop with its dispatcher and keep-alive, routing of frames to streams, the
// stream table and stream IDs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "parlox/dgw/errors.h"
#include "parlox/dgw/frames.h"
#include "parlox/dgw/http_stream.h"
#include "parlox/dgw/stream.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/base/tasks.h"
#include "platform/log/log.h"
#include "platform/websocket/websocket.h"

namespace parlox::dgw {

// The largest gateway message read; a larger one ends the connection.
inline constexpr size_t ReadLimit = size_t(64) << 20;

// Tears the running connection down with the given error; only the first call acts.
using FatalErrorFunc = std::function<void(const platform::Error&)>;

struct SocketOptions {
  // The Cookie header, asked at every dial.
  std::function<std::string()> GetCookies;
  // Called once per connection after its threads run.
  std::function<platform::Status(const platform::Context&, const FatalErrorFunc&)> OnConnect;
  std::string Origin;
  // Endpoint URL without query.
  std::string WSURL;
  // The HTTP client of the handshake; its header set is replaced at every dial.
  platform::websocket::DialOptions DialOpts;
  platform::log::Logger Log;
  // Selects the auth type in the URL.
  bool Duduvuzi = false;
  // Adds a fresh logging ID to every dial.
  bool LoggingID = false;
  std::string AppStreamGroup;
  std::string AppID;
  std::string UserID;
  std::string DeviceID;
  // Time source of the keep-alive and the stream waits; the real clock when unset.
  std::shared_ptr<platform::Clock> Clock;
  // When set, Connect streams the frames over an HTTP POST instead of a WebSocket.
  std::optional<HTTPStreamOptions> HTTPStream;
};

// Reaches the socket's internals; defined by the package's tests only.
class SocketTestPeer;

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  explicit Socket(SocketOptions opts);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The options as the next dial will read them, and a way to change them
  // between connections.
  SocketOptions Options() const;
  void UpdateOptions(const std::function<void(SocketOptions&)>& edit);

  // Dials and runs one connection; returns when it ends. No error after
  // Disconnect, otherwise the error that ended the connection.
  platform::Status Connect(const platform::Context& ctx);
  // Closes the connection and ends the socket for good.
  void Disconnect();
  bool IsConnected() const;

  // One request on a fresh stream; gives the response payload, or nothing
  // when `noAckNoData` is set (then only the establish answer is awaited).
  platform::Result<Bytes> DoOneOffStream(const platform::Context& ctx, const Bytes& payload, bool noAckNoData);
  // Opens a persistent stream. Any failure ends the connection.
  platform::Result<std::shared_ptr<PersistentStream>> EstablishStream(
      const platform::Context& ctx, std::optional<Bytes> parameters, std::optional<Bytes> firstPayload,
      const std::string& name, FrameHandler frameHandler, std::function<void()> onClose);


 private:
  friend class SocketTestPeer;
  struct loop;

  platform::Result<StreamID> claimNextStreamID();
  void sendFatalError(const platform::Error& err);
  std::string getConnURL() const;
  platform::websocket::Header getConnHeaders() const;

  using streamTable = platform::ConcurrentMap<StreamID, std::shared_ptr<Stream>>;
  // The table of the current connection (replaced when a connection ends).
  std::shared_ptr<streamTable> streams() const;
  platform::Status runConnection(const platform::Context& ctx, std::shared_ptr<const connection> conn);
  std::shared_ptr<const connection> currentConn() const;
  void setErr(const platform::Error& err);
  std::shared_ptr<platform::Clock> clock() const;

  mutable std::mutex optsMu_;
  SocketOptions opts_;  // guarded by optsMu_

  mutable std::mutex mu_;
  std::shared_ptr<const connection> conn_;       // guarded by mu_
  platform::Error err_;                          // guarded by mu_
  std::shared_ptr<streamTable> streams_;         // guarded by mu_
  std::shared_ptr<FatalErrorFunc> fatalError_;   // guarded by mu_
  std::atomic<uint64_t> nextStreamID_{0};
  std::atomic<bool> stopping_{false};
  platform::Event stopped_;
  // Background writes of the socket and its streams; closed (cancelled and
  // joined) by the destructor.
  platform::TaskGroup tasks_{"dgw socket"};
};

// A socket with a device ID filled in when none is given.
std::shared_ptr<Socket> NewSocket(SocketOptions opts);

}  // namespace parlox::dgw
