/*
 * Runs one gateway connection at a time: Connect dials, then blocks in runConnection until the
 * connection ends, and returns the reason. Four tasks share a loop: the reader decodes messages
 * and routes frames, the dispatcher hands queued data to streams, and the pinger and watchdog keep
 * time. A failure in them or in OnConnect, or the end of the caller's context, goes to fatal,
 * where the first report is stored, fires stop and closes the transport so the loops return.
 * Clean-up then swaps the stream table and closes the old streams. Disconnect closes the transport
 * and waits.
 */
#include "parlox/dgw/socket.h"

#include <exception>
#include <vector>

#include "platform/base/strings.h"
#include "platform/base/visit.h"
#include "platform/crypto/crypto.h"
#include "platform/http/identity.h"

namespace parlox::dgw {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Status;
namespace log = platform::log;
namespace ws = platform::websocket;

namespace {

// Once the connection stops nobody takes queued frames any more; they are
// dropped (their streams are closed in the clean-up).
constexpr std::string_view kStoppingDrops = "a stopping connection drops what it still receives";

// Three ping intervals, so one lost pong does not end the connection.
constexpr auto kPongTimeout = std::chrono::seconds(30);
constexpr auto kPingInterval = std::chrono::seconds(10);
constexpr auto kDisconnectWait = std::chrono::seconds(5);
// When this many items wait, Push holds up the reader until the dispatcher catches up or the
// connection stops.
constexpr size_t kDispatchQueueSize = 64;

std::string hexBytes(std::string_view b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string newUUID() { return platform::crypto::NewUUID().value_or(""); }

// The WebSocket as a gateway transport.
class webSocketTransport : public connectionTransport {
 public:
  explicit webSocketTransport(std::unique_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}
  Status Close(int code, std::string_view reason) override { return conn_->Close(code, reason); }
  Status CloseNow() override { return conn_->CloseNow(); }
  platform::Result<ws::Message> Read(const Context& ctx) override { return conn_->Read(ctx); }
  Status Write(const Context& ctx, MessageType type, std::string_view data) override {
    return conn_->Write(ctx, type, data);
  }

 private:
  std::unique_ptr<ws::Conn> conn_;
};

}  // namespace

// The state of one running connection, shared by its threads.
struct Socket::loop {
  // The socket outlives its connection's loops and its own tasks.
  Socket* socket = nullptr;
  std::shared_ptr<const connection> conn;
  // Reads and writes run under this context, not under stop; a stop ends them by closing the
  // transport.
  Context caller;
  // Fires once, when the connection is to end.
  Context stop = platform::WithCancel(platform::Background());
  std::shared_ptr<platform::Clock> clock;
  log::Logger log;
  std::atomic<bool> fatalOnce{false};
  // Shared with background writes, which can outlast this loop object; see runConnection for the
  // weak reference inside.
  std::shared_ptr<FatalErrorFunc> fatal;
  // When the gateway was last heard from by ping or pong, in clock nanoseconds.
  std::atomic<int64_t> lastPong{0};
  struct wrappedDataFrame {
    std::shared_ptr<Stream> stream;
    std::optional<DataFrame> frame;  // none: the gateway ended the stream
  };
  platform::BoundedQueue<wrappedDataFrame> queue{kDispatchQueueSize};

  int64_t now() const { return clock->Now().time_since_epoch().count(); }
  void resetPongTimer() { lastPong.store(now()); }

  void onFatal(const Error& err) {
    if (fatalOnce.exchange(true)) return;
    // Stored before stop fires, because runConnection reads the error once stop has woken it.
    socket->setErr(err);
    stop.Cancel();
    // This is what frees the reader, which waits in the transport and does not look at stop.
    if (auto st = conn->transport->CloseNow(); !st && !platform::Is(st.error(), ws::ErrClosed)) {
      log.Debug("Error closing DGW connection after error",
                {log::Str("close_error", st.error().Text()), log::Str("original_error", err.Text())});
    }
  }

  // Writes one frame; a failure ends the connection.
  void send(const Frame& f, const std::string& label) {
    if (auto st = writeFrames(caller, *conn, {&f}); !st) {
      (*fatal)(Error::Wrap(st.error(), "dgw: failed to write " + label + ": %w"));
    }
  }
  // Runs a loop body as a task of `group`; a crash in it ends the connection
  // instead of the process, and so does a task that cannot be started.
  static void start(platform::TaskGroup& group, const std::shared_ptr<loop>& self, const std::string& name,
                    void (loop::*body)()) {
    auto started = group.Go(name, [self, name, body](const Context&) {
      auto crashed = [&](const std::string& what) {
        self->log.Error("Panic in DGW socket loop", {log::Str("loop_name", name), log::Str("stack", what)});
        (*self->fatal)(Error::Wrap(Error(what), "dgw: panic in " + name + ": %w"));
      };
      try {
        ((*self).*body)();
      } catch (const std::exception& e) {
        crashed(e.what());
      } catch (...) {
        crashed("unknown exception");
      }
    });
    if (!started) (*self->fatal)(Error::Wrap(started.error(), "dgw: failed to start " + name + ": %w"));
  }
  // Writes one frame from a task of the socket, so that the read loop never waits.
  void sendInBackground(std::shared_ptr<Frame> f, const std::string& label) {
    writeInBackground(socket->tasks_, label, caller, conn, {std::move(f)},
                      [fatal = fatal, label](const Error& err) {
                        (*fatal)(Error::Wrap(err, "dgw: failed to write " + label + ": %w"));
                      });
  }

  void dispatcher();
  void reader();
  void pongWatchdog();
  void pinger();
  void route(AnyFrame frame);
};

// Data and end markers pass through the same queue and one consumer, so a stream is closed after
// the data that came before the end.
void Socket::loop::dispatcher() {
  for (;;) {
    auto item = queue.Pop(stop);
    // stop is looked at again after a successful Pop, so items still queued when the connection
    // stops are not delivered.
    if (!item || stop.Done()) return;
    if (!item->frame) {
      item->stream->close(true);
      continue;
    }
    if (auto st = item->stream->receiveFrame(caller, *item->frame); !st) {
      (*fatal)(Error::Wrap(st.error(), "dgw: frame handler error: %w"));
      return;
    }
  }
}

void Socket::loop::reader() {
  for (;;) {
    auto msg = conn->transport->Read(caller);
    if (!msg) {
      (*fatal)(Error::Wrap(msg.error(), "dgw: reading message: %w"));
      // The gateway's close status reaches the owner through the read error itself.
      if (ws::CloseStatus(msg.error()) > 0) socket->setErr(msg.error());
      queue.Close();
      return;
    }
    if (msg->Type != MessageType::kBinary) {
      log.Warn("Unexpected non-binary DGW message, dropping",
               {log::Str("bytes", hexBytes(msg->Data)), log::Int("msg_type", static_cast<int>(msg->Type))});
      continue;
    }
    Bytes rest;
    // Frames ahead of a broken one have been routed by the time the error comes back; the rest of
    // the message is dropped and the connection goes on.
    auto st = decodeFrames(Bytes(std::move(msg->Data)), [&](AnyFrame f) { route(std::move(f)); }, &rest);
    if (!st) {
      log.Warn("Failed to unmarshal DGW frame, dropping",
               {log::Str("bytes", hexBytes(rest.view())), log::Err(st.error())});
    }
  }
}

// Sleeps to the deadline and then works it out again, so pongs need not wake it. If the last pong
// was at 0 s and another arrives at 20 s, it wakes at 30 s, finds the deadline moved to 50 s and
// sleeps 20 s more.
void Socket::loop::pongWatchdog() {
  for (;;) {
    const int64_t deadline = lastPong.load() + std::chrono::nanoseconds(kPongTimeout).count();
    const int64_t n = now();
    if (n >= deadline) {
      (*fatal)(ErrPongTimeout);
      return;
    }
    if (!clock->Sleep(stop, std::chrono::nanoseconds(deadline - n))) return;
  }
}

// The first ping goes out after one interval, not at once. The loop ends when Sleep returns false,
// which it does once stop has fired.
void Socket::loop::pinger() {
  PingFrame ping;
  while (clock->Sleep(stop, kPingInterval)) send(ping, "ping");
}

// Every frame type has its own route: a new one without a route does not compile.
void Socket::loop::route(AnyFrame frame) {
  auto table = socket->streams();
  auto endOfData = [&](const AnyEndOfDataFrame& eod) {
    const StreamID id = eod.GetStreamID();
    const std::string reason = ToString(eod.GetReason());
    // Popped right away, so later frames with this id count as unknown; the queue item's pointer
    // keeps the stream alive until the dispatcher closes it.
    if (auto s = table->Pop(id)) {
      log.Debug("Received end of data frame", {log::Int("stream_id", id), log::Str("reason", reason)});
      platform::IgnoreError(queue.Push(stop, wrappedDataFrame{*s, std::nullopt}), kStoppingDrops);
    } else {
      log.Debug("Received end of data frame for unknown stream", {log::Int("stream_id", id), log::Str("reason", reason)});
    }
  };
  std::visit(
      platform::Overloaded{
          [&](PongFrame&) { resetPongTimer(); },
          [&](PingFrame&) {
            resetPongTimer();
            sendInBackground(std::make_shared<PongFrame>(), "pong");
          },
          [&](UnsupportedFrame& u) {
            log.Warn("Encountered unknown unsupported frame, dropping with potential data loss",
                     {log::Str("frame_type", ToString(static_cast<FrameType>(u.Raw.empty() ? 0 : u.Raw[0]))),
                      log::Str("bytes", hexBytes(u.Raw.view()))});
          },
          [&](EstablishStreamFrame& e) {
            // Establish answers and acks are handled on the reader's thread, so they can overtake
            // queued data.
            if (auto s = table->Get(e.StreamID)) {
              (*s)->receiveEstablish(e);
            } else {
              log.Warn("Received establish stream response for unknown stream, dropping",
                       {log::Str("frame", e.String())});
            }
          },
          [&](DataFrame& d) {
            if (auto s = table->Get(d.StreamID)) {
              // Once the connection is stopping nobody takes items any more; drop them
              // (their streams are closed in the clean-up) rather than wait for ever.
              platform::IgnoreError(queue.Push(stop, wrappedDataFrame{*s, std::move(d)}), kStoppingDrops);
            } else {
              log.Warn("Received data frame for unknown stream", {log::Str("frame", d.String())});
              if (d.RequiresAck) sendInBackground(std::make_shared<AckFrame>(d.StreamID, d.AckID), "ack for unknown stream");
            }
          },
          [&](AckFrame& a) {
            if (auto s = table->Get(a.StreamID)) {
              if ((*s)->receiveAck(a.AckID)) {
                log.Trace("Received ack frame", {log::Str("frame", a.String())});
              } else {
                log.Warn("Encountered ack for unknown request", {log::Str("frame", a.String())});
              }
            } else {
              log.Warn("Encountered ack for unknown stream", {log::Str("frame", a.String())});
            }
          },
          [&](DeauthFrame&) {
            log.Debug("Received deauth frame");
            // extendedData marks the HTTP stream, where a deauth ends the connection; on a
            // WebSocket it is just logged.
            if (conn->extendedData) (*fatal)(ErrUnauthorized);
          },
          [&](DrainFrame& dr) { log.Debug("Received drain frame", {log::Str("reason", ToString(dr.DrainReason))}); },
          [&](EndOfDataFrame& eod) { endOfData(eod); },
          [&](EndOfDataWithReasonFrame& eod) { endOfData(eod); },
      },
      frame);
}

// --- Socket ---

Socket::Socket(SocketOptions opts) : opts_(std::move(opts)), streams_(std::make_shared<streamTable>()) {
  if (opts_.DeviceID.empty()) opts_.DeviceID = newUUID();
  // No connection runs yet; without this, a Disconnect at this point would wait out its full time
  // limit.
  stopped_.Set();
}

Socket::~Socket() { tasks_.Close(); }

std::shared_ptr<Socket> NewSocket(SocketOptions opts) { return std::make_shared<Socket>(std::move(opts)); }

SocketOptions Socket::Options() const {
  std::lock_guard lock(optsMu_);
  return opts_;
}

void Socket::UpdateOptions(const std::function<void(SocketOptions&)>& edit) {
  std::lock_guard lock(optsMu_);
  edit(opts_);
}

std::shared_ptr<platform::Clock> Socket::clock() const {
  std::lock_guard lock(optsMu_);
  return opts_.Clock ? opts_.Clock : platform::Clock::Real();
}

std::shared_ptr<const connection> Socket::currentConn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

bool Socket::IsConnected() const { return currentConn() != nullptr; }

void Socket::setErr(const Error& err) {
  std::lock_guard lock(mu_);
  err_ = err;
}

std::shared_ptr<Socket::streamTable> Socket::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

std::string Socket::getConnURL() const {
  const SocketOptions o = Options();
  std::vector<std::pair<std::string, std::string>> q;
  if (!o.AppStreamGroup.empty()) q.emplace_back("x-dgw-app-stream-group", o.AppStreamGroup);
  q.emplace_back("x-dgw-appid", o.AppID);
  q.emplace_back("x-dgw-appversion", "0");
  q.emplace_back("x-dgw-authtype", o.Duduvuzi ? "1:0" : "6:0");
  q.emplace_back("x-dgw-deviceid", o.DeviceID);
  // LoggingID just turns the parameter on; the value sent is a new UUID for each dial.
  if (o.LoggingID) q.emplace_back("x-dgw-loggingid", newUUID());
  q.emplace_back("x-dgw-tier", "prod");
  q.emplace_back("x-dgw-uuid", o.UserID);
  q.emplace_back("x-dgw-version", "5");
  // The question mark is added here, so WSURL must come without a query.
  std::string url = o.WSURL + "?";
  for (size_t i = 0; i < q.size(); ++i) {
    if (i > 0) url += "&";
    url += platform::QueryEscape(q[i].first) + "=" + platform::QueryEscape(q[i].second);
  }
  return url;
}

ws::Header Socket::getConnHeaders() const {
  const SocketOptions o = Options();
  return {
      {"Cookie", o.GetCookies ? o.GetCookies() : std::string()},
      {"User-Agent", platform::http::identity::kUserAgent},
      {"Origin", o.Origin},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "websocket"},
      {"Sec-Fetch-Site", "same-site"},
  };
}

Status Socket::Connect(const Context& ctx) {
  if (IsConnected()) return Fail(ErrSocketAlreadyOpen);
  // A socket that was told to disconnect does not dial, and this is not an error.
  if (stopping_.load()) return platform::Ok();

  if (auto httpStream = Options().HTTPStream) {
    auto conn = newHTTPConnection(ctx, *httpStream);
    if (!conn) return Fail(conn.error());
    return runConnection(ctx, std::make_shared<const connection>(std::move(*conn)));
  }
  ws::DialOptions dialOpts = Options().DialOpts;
  dialOpts.HTTPHeader = getConnHeaders();
  auto dialed = ws::Dial(ctx, getConnURL(), dialOpts);
  if (!dialed) {
    if (auto* h = platform::As<ws::HandshakeDetail>(dialed.error())) {
      return Fail(Error::WrapAll({ErrFailedToDial, dialed.error()},
                                 "%w: %w (status code " + std::to_string(h->StatusCode) + ")"));
    }
    return Fail(Error::WrapAll({ErrFailedToDial, dialed.error()}, "%w: %w"));
  }
  (*dialed)->SetReadLimit(ReadLimit);
  auto conn = std::make_shared<const connection>(
      connection{std::make_shared<webSocketTransport>(std::move(*dialed)), false});
  return runConnection(ctx, std::move(conn));
}

Status Socket::runConnection(const Context& ctx, std::shared_ptr<const connection> conn) {
  {
    std::lock_guard lock(mu_);
    // Two callers can both have dialed by now; the later one is refused and closes its own
    // connection.
    if (conn_) {
      platform::IgnoreError(conn->transport->CloseNow(), "the new connection is refused either way");
      return Fail(ErrSocketAlreadyOpen);
    }
    conn_ = conn;
  }
  // conn_ is set before stopping_ is read, and Disconnect writes stopping_ before it reads conn_,
  // so at least one side notices the other.
  if (stopping_.load()) {
    {
      std::lock_guard lock(mu_);
      conn_.reset();
    }
    platform::IgnoreError(conn->transport->CloseNow(), "the socket is stopping; nothing waits for this connection");
    return platform::Ok();
  }

  stopped_.Clear();
  auto l = std::make_shared<loop>();
  l->socket = this;
  l->conn = conn;
  l->caller = ctx;
  l->clock = clock();
  l->log = Options().Log;
  // The loop object holds this function, so a strong pointer here would form a cycle and neither
  // would be freed. After the loop object is gone, a late report does nothing.
  l->fatal = std::make_shared<FatalErrorFunc>([weak = std::weak_ptr<loop>(l)](const Error& err) {
    if (auto self = weak.lock()) self->onFatal(err);
  });
  {
    std::lock_guard lock(mu_);
    fatalError_ = l->fatal;
  }
  // Must come before the watchdog starts; from 0 it would count the 30 seconds from the clock's
  // epoch.
  l->resetPongTimer();

  // The connection's own loops, joined before this call returns.
  platform::TaskGroup loops("dgw connection");
  loop::start(loops, l, "frame handler", &loop::dispatcher);
  loop::start(loops, l, "read loop", &loop::reader);
  loop::start(loops, l, "pong timeout loop", &loop::pongWatchdog);
  loop::start(loops, l, "ping loop", &loop::pinger);

  // The callback's context ends as soon as the connection stops.
  Context derived = platform::WithCancel(ctx);
  Context::Subscription stopSub(l->stop, [derived] { derived.Cancel(); });
  const auto onConnect = Options().OnConnect;
  if (onConnect) {
    // Called on this thread with the loops already running, so answers to what the callback sends
    // are being read. If it blocks, the end of derived is its signal that the connection stopped.
    if (auto st = onConnect(derived, *l->fatal); !st) {
      (*l->fatal)(Error::Wrap(st.error(), "dgw: OnConnect error: %w"));
    } else {
      l->log.Debug("DGW socket initialized");
    }
  }
  {
    Context::Subscription callerSub(ctx, [l] { (*l->fatal)(l->caller.Err()); });
    l->stop.Wait();
  }
  // From here on no loop touches the old stream table, so it can be swapped and its streams
  // closed.
  loops.Wait();

  stopped_.Set();
  std::shared_ptr<streamTable> old;
  {
    std::lock_guard lock(mu_);
    conn_.reset();
    old = std::exchange(streams_, std::make_shared<streamTable>());
  }
  l->log.Debug("DGW socket closed");
  // Done outside mu_, so a stream being closed can call socket methods that take that lock.
  for (auto& [id, s] : old->Snapshot()) s->close(false);
  nextStreamID_.store(0);

  derived.Cancel();
  Error result;
  {
    std::lock_guard lock(mu_);
    // Once conn_ is cleared another Connect may have installed its own function, which must stay.
    if (fatalError_ == l->fatal) fatalError_.reset();
    result = err_;
  }
  // A requested stop counts as success, whatever error the closing caused.
  if (stopping_.load()) return platform::Ok();
  return Fail(result);
}

void Socket::sendFatalError(const Error& err) {
  std::shared_ptr<FatalErrorFunc> fn;
  {
    std::lock_guard lock(mu_);
    // Copied out first: the function ends in setErr, which takes mu_ itself.
    fn = fatalError_;
  }
  if (fn) (*fn)(err);
}

void Socket::Disconnect() {
  stopping_.store(true);
  if (auto conn = currentConn()) {
    platform::IgnoreError(conn->transport->Close(1000, ""), "a failed close still ends the connection's read loop");
  }
  // Returns at once if no connection ran, since stopped_ is then set.
  if (!stopped_.WaitFor(kDisconnectWait)) Options().Log.Warn("Timed out waiting for DGW socket to close");
}

// The first 65536 numbers, 0 to 65535, are handed out as they are. After that the counter wraps
// and ids still in the table are skipped: 65536 gives 1, 65537 gives 2, and 131070 gives 0.
// fetch_add lets concurrent callers draw different numbers, but the id is not entered in the table
// here. After 65536 taken ids in a row the call fails.
platform::Result<StreamID> Socket::claimNextStreamID() {
  auto table = streams();
  for (int attempt = 0; attempt < 65536; ++attempt) {
    const uint64_t n = nextStreamID_.fetch_add(1);
    if (n <= 65535) return static_cast<StreamID>(n);
    const auto id = static_cast<StreamID>(n % 65535);
    if (!table->Has(id)) return id;
  }
  return Fail(ErrExhaustedStreamIDs);
}

}  // namespace parlox::dgw
