// Connecting, disconnecting and the automatic reconnect of the client.
#include "kolvanic/errors.h"
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/appstate/processor.h"
#include "kolvanic/socket/frame_socket.h"
#include "platform/websocket/websocket.h"

namespace kolvanic {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

// The node handed to waiting requests when the connection goes away.
const binary::Node& streamEnd() {
  // The static local is built once, on first use, so the returned reference stays valid for as
  // long as the program runs normally.
  static const binary::Node node{"xmlstreamend", {}, {}};
  return node;
}

// Replaces instead of appending, so a later call for the same name wins and one entry remains.
// Names are compared exactly, including case.
void setHeader(platform::websocket::Header& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(name, value);
}

}  // namespace

// ConnectContext asks this to decide whether a failed first connect may continue in the
// background; autoReconnect does not use it and retries after other errors too.
bool isRetryableConnectError(const Error& err) {
  // A failure of the network underneath, in the dial or inside the handshake.
  if (platform::As<platform::websocket::NetworkDetail>(err) != nullptr) return true;
  // A status code settles the answer before the general dial check below. A dial refused with 401
  // also carries ErrDialFailed, yet returns false here; 408 and 500 to 504 return true, 505 does
  // not.
  if (const auto* status = platform::As<socket::ErrWithStatusCode>(err)) {
    const int code = status->StatusCode;
    return code == 408 || (code >= 500 && code <= 504);
  }
  return platform::Is(err, socket::ErrDialFailed);
}

// The order matters. The expected-disconnect flag goes up first, so a sleeping autoReconnect gives
// up instead of dialling again. The temporary Exclusive releases the lock at the end of its
// statement, so Stop runs without it. Waiting requests are answered before the task group is
// closed.
internal::ClientImpl::~ClientImpl() {
  state_.ExpectDisconnect();
  life_.Cancel();
  auto s = Connection::Exclusive(conn_).TakeSocket();
  if (s) s->Stop(true);
  s.reset();
  clearResponseWaiters(streamEnd());
  tasks_.Close();
  // A reconnect that was already dialling may have finished meanwhile; its
  // socket must stop calling into this client before the members go.
  s = Connection::Exclusive(conn_).TakeSocket();
  if (s) s->Stop(true);
  s.reset();
}

// The task's own context is ignored; work that needs a context must capture it, as the callers
// here do.
void internal::ClientImpl::go(std::string name, std::function<void()> fn) {
  platform::IgnoreError(tasks_.Go(std::move(name), [fn = std::move(fn)](const platform::Context&) { fn(); }),
                        "a client that is going away starts no more work");
}

void internal::ClientImpl::dispatchOnNewTask(events::Event event) { events_.DispatchOnNewTask(std::move(event)); }

void internal::ClientImpl::dispatchInOrder(events::Event event) { events_.DispatchInOrder(std::move(event)); }

std::shared_ptr<socket::NoiseSocket> internal::ClientImpl::currentSocket() const { return conn_.Current(); }

bool internal::ClientImpl::IsConnected() const { return conn_.IsConnected(); }

Status internal::ClientImpl::Connect() { return ConnectContext(BackgroundEventCtx); }

// Holds the connection lock through the dial and the handshake. With both reconnect options on, a
// retryable failure returns Ok although nothing is connected yet; the caller learns of it from the
// Disconnected event. The background task takes the same lock in connect, so it cannot dial before
// this call returns.
Status internal::ClientImpl::ConnectContext(const platform::Context& ctx) {
  Connection::Exclusive conn(conn_);
  auto st = unlockedConnect(ctx, conn);
  if (!st && isRetryableConnectError(st.error()) && opts()->InitialAutoReconnect && opts()->EnableAutoReconnect) {
    Log->Errorf("Initial connection failed but reconnecting in background ({})", st.error().Text());
    dispatchOnNewTask(events::Disconnected{});
    go("auto reconnect", [this, ctx] { autoReconnect(ctx); });
    return Ok();
  }
  return st;
}

// The locked connect without the background fallback, for callers that handle failure themselves:
// autoReconnect loops and the 515 handler logs.
Status internal::ClientImpl::connect(const platform::Context& ctx) {
  Connection::Exclusive conn(conn_);
  return unlockedConnect(ctx, conn);
}

// The caller must already hold the exclusive lock, which `conn` stands for. On failure after
// dialling the frame socket is closed and no new socket is stored in `conn`.
Status internal::ClientImpl::unlockedConnect(const platform::Context& ctx, Connection::Exclusive& conn) {
  const auto o = opts();
  if (!Store || Store->Deleted()) return Fail(store::ErrUseOfDeletedDevice);
  // Without a usable root no server can be trusted: nothing is dialled.
  if (auto st = checkCertRoot(o->Handshake.Root); !st) return Fail(st.error());
  // A socket that is still stored but no longer connected is cleared away first, including the
  // wait for its handler queue, so that two queues do not normally run side by side.
  if (conn.Socket()) {
    if (conn.Socket()->IsConnected()) return Fail(ErrAlreadyConnected);
    unlockedDisconnect(conn);
  }
  // An earlier Disconnect leaves this flag set. If it stayed set, onDisconnect would treat a later
  // remote close as wanted and not reconnect. It is cleared only after the refusals above, so a
  // refused call leaves it alone.
  state_.ClearExpectedDisconnect();

  auto fs = std::make_shared<socket::FrameSocket>(Log->Sub("Socket"));
  fs->HTTPClient = Store->ID() ? o->WebsocketHTTP : o->PreLoginHTTP;
  platform::websocket::Header headers;
  setHeader(headers, "Origin", o->DefaultOrigin);
  setHeader(headers, "Cache-Control", "no-cache");
  setHeader(headers, "Pragma", "no-cache");
  const std::string userAgent = o->ZedadoradConfig ? o->ZedadoradConfig->UserAgent : o->UserAgent;
  if (!userAgent.empty()) setHeader(headers, "User-Agent", userAgent);
  fs->URL = o->DefaultWebsocketURL;
  if (o->ZedadoradConfig) {
    fs->URL = o->ZedadoradConfig->WebsocketURL;
    setHeader(headers, "Origin", o->ZedadoradConfig->BaseURL);
  }
  // Configured headers come last and replace those built above, even Origin and User-Agent. All
  // values of a name are kept: {"1", "2"} sends two headers, and an empty list removes the header.
  for (const auto& [name, values] : o->WebSocketHeaders) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    for (const auto& v : values) headers.emplace_back(name, v);
  }
  fs->HTTPHeaders = std::move(headers);
  if (auto st = fs->Connect(ctx); !st) {
    fs->Close(0);
    return Fail(st.error());
  }

  auto ephemeral = util::keys::NewKeyPair();
  const platform::Context socketCtx = fs->Context();
  auto queue = doHandshake(ctx, fs, *ephemeral, conn);
  if (!queue) {
    fs->Close(0);
    return Fail(Error::Wrap(queue.error(), "noise handshake failed: %w"));
  }
  // Stored before the handler task starts, so that a following unlockedDisconnect has something to
  // wait on until the queue loop has stopped.
  auto wait = std::make_shared<platform::Event>();
  conn.QueueStopped() = wait;
  go("keep-alive", [this, ctx, socketCtx] { keepAlive_.Run(ctx, socketCtx); });
  go("handler queue", [this, ctx, socketCtx, q = *queue, wait] { handlerQueueLoop(ctx, socketCtx, q, wait); });
  return Ok();
}

platform::Result<std::shared_ptr<HandlerQueue>> internal::ClientImpl::doHandshake(const platform::Context& ctx,
                                                                    std::shared_ptr<socket::FrameSocket> fs,
                                                                    const util::keys::KeyPair& ephemeral,
                                                                    Connection::Exclusive& conn) {
  if (!Store->NoiseKey) return Fail("device has no noise key");
  PayloadSource payload = hooks()->ClientPayload;
  if (!payload) {
    auto device = Store;
    payload = [device] { return device->GetClientPayload(); };
  }
  // The frame callback below captures this queue itself and does not read readerQueue_, so a late
  // frame from an older socket goes to that socket's own queue and not to the new one.
  auto queue = std::make_shared<HandlerQueue>(HandlerQueueSize, [this] { return waiters_.Count() > 0; });
  {
    std::lock_guard lock(readerQueueLock_);
    readerQueue_ = queue;
  }
  // Ties the disconnect callback to this one socket. A callback that arrives after a newer socket
  // took its place carries an old number, and onDisconnect ignores it.
  const uint64_t generation = conn.NextGeneration();
  auto ns = kolvanic::doHandshake(
      ctx, std::move(fs), ephemeral, *Store->NoiseKey, payload,
      [this, queue](const platform::Context& c, std::string frame) { handleFrame(c, frame, queue); },
      [this, generation](const platform::Context& c, socket::NoiseSocket&, bool remote) {
        // The frame socket calls this on its own task; the client's work runs
        // on a task of the client, so that a disconnect holding the lock never
        // waits for this call (and stopping the socket, which drops this
        // callback, happens outside it).
        go("on disconnect", [this, c, generation, remote] { onDisconnect(c, generation, remote); });
      },
      opts()->Handshake);
  if (!ns) return Fail(ns.error());
  conn.SetSocket(std::move(*ns));
  return queue;
}

// The flag is set before the socket stops, so a close arriving at the same moment does not start a
// reconnect. Delayed retry requests are cleared after the lock is released.
void internal::ClientImpl::Disconnect() {
  {
    Connection::Exclusive conn(conn_);
    state_.ExpectDisconnect();
    unlockedDisconnect(conn);
  }
  retryRequests_.ClearDelayedRequests();
}

// Needs the exclusive lock. Taking the socket out of `conn` first means a later onDisconnect for
// it finds nothing to end.
void internal::ClientImpl::unlockedDisconnect(Connection::Exclusive& conn) {
  if (auto s = conn.TakeSocket()) {
    s->Stop(true);
    clearResponseWaiters(streamEnd());
  }
  if (auto& stopped = conn.QueueStopped()) {
    // The limit hangs on the background context, so a cancelled caller does not cut the wait
    // short. After a timeout the event stays stored, and another disconnect waits on it again.
    auto limit = platform::WithTimeout(platform::Background(), HandlerQueueWaitTimeout, clock());
    if (stopped->Wait(limit)) {
      stopped.reset();
    } else {
      Log->Warnf("Handler queue wait channel not closed after 5 seconds");
    }
  }
}

void internal::ClientImpl::onDisconnect(const platform::Context& ctx, uint64_t generation, bool remote) {
  std::shared_ptr<socket::NoiseSocket> ended;
  {
    Connection::Exclusive conn(conn_);
    // Only the first to take the socket acts on its end, so one lost connection gives at most one
    // Disconnected event and one reconnect task.
    ended = conn.TakeSocketOf(generation);
    if (!ended) {
      Log->Debugf("Ignoring OnDisconnect on different socket");
      return;
    }
    ended->Stop(false);
    clearResponseWaiters(streamEnd());
    if (!state_.DisconnectExpected() && remote) {
      Log->Debugf("Emitting Disconnected event");
      dispatchOnNewTask(events::Disconnected{});
      go("auto reconnect", [this, ctx] { autoReconnect(ctx); });
    } else if (remote) {
      Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
    } else {
      Log->Debugf("OnDisconnect() called after manual disconnection");
    }
  }
  // `ended` is released here, on the client's task and outside the lock.
}

// Loops until connected, cancelled or told to stop. A client whose store has no ID does not
// reconnect at all.
void internal::ClientImpl::autoReconnect(const platform::Context& ctx) {
  const auto h = hooks();
  if (!opts()->EnableAutoReconnect || !Store || !Store->ID()) return;
  for (;;) {
    const auto wait = conn_.NextReconnectWait();
    Log->Debugf("Automatically reconnecting after {}", events::FormatDuration(wait));
    auto sleep = platform::WithTimeout(ctx, wait, clock());
    // True means a disconnect was requested during the sleep. False covers both a finished sleep
    // and a cancelled context, hence the separate check of `ctx` below.
    if (state_.WaitExpectedDisconnect(sleep)) {
      Log->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (ctx.Done()) {
      Log->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    auto st = connect(ctx);
    if (st) return;
    if (platform::Is(st.error(), ErrAlreadyConnected)) {
      Log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    // The flag may have been set while the attempt was running, so it is checked again before the
    // hook is asked and the next wait begins.
    if (state_.DisconnectExpected()) {
      Log->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    Log->Errorf("Error reconnecting after autoreconnect sleep: {}", st.error().Text());
    if (h->AutoReconnect && !h->AutoReconnect(st.error())) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

bool internal::ClientImpl::ready(const std::shared_ptr<socket::NoiseSocket>& socket) const {
  return socket && socket->IsConnected() && state_.LoggedIn();
}

bool internal::ClientImpl::WaitForConnection(std::chrono::nanoseconds timeout) {
  return waitForConnection(platform::Background(), timeout);
}

// The check takes the shared lock each time it runs, so a caller must not already hold the
// connection lock exclusively.
bool internal::ClientImpl::waitForConnection(const platform::Context& ctx, std::chrono::nanoseconds timeout) {
  auto deadline = platform::WithTimeout(ctx, timeout, clock());
  return state_.WaitReady(deadline, [this] {
    Connection::Shared conn(conn_);
    return ready(conn.Socket());
  });
}

// postConnect calls this last, to make waitForConnection look again. The exclusive lock keeps the
// note from falling in the middle of a waiter's socket check.
void internal::ClientImpl::closeSocketWaitChan() {
  Connection::Exclusive conn(conn_);
  state_.NoteChange();
}

}  // namespace kolvanic
