/*
 * Builds the per-account client and holds its shared registries: event handler, device, sync
 * manager and sync waiters. NewClient ties cookies, page configuration, HTTP client, endpoint
 * table and gateway socket together in that order, since each step uses what the earlier ones
 * stored. Each registry has its own mutex, held just long enough to copy or swap a pointer or edit
 * the map; handlers are called and queues closed after it is released. Callbacks given to the
 * socket and its streams hold weak references and lock them on each call.
 */
#include "parlox/client.h"

#include <fmt/format.h>

#include <stdexcept>

#include "parlox/cookies/cookies.h"
#include "parlox/dgw/socket.h"
#include "parlox/endpoints/endpoints.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/sync.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace parlox {

std::atomic<std::chrono::nanoseconds> ReconnectBackoffCap{std::chrono::seconds(300)};

platform::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<cookies::Cookies> cookies, ClientOptions options,
                                                    platform::log::Logger logger) {
  if (!cookies || cookies->Platform == types::PlatformUnset) {
    return platform::Fail("parlox: platform must be set in cookies");
  }
  // The constructor is private, so std::make_shared cannot reach it; this function can, as a
  // friend.
  std::shared_ptr<Client> c(new Client());
  c->cookies_ = std::move(cookies);
  c->Logger = std::move(logger);
  c->Platform = c->cookies_->Platform;
  c->clock_ = options.Clock ? options.Clock : platform::Clock::Real();

  // The configuration and the HTTP client get a plain pointer back to the client that owns them.
  // The configuration comes first because the HTTP client is handed its address.
  c->configs_ = std::make_unique<httpclient::Configs>(httpclient::NewConfigs(c.get()));
  c->http_ = httpclient::NewHTTPClient(c.get(), c->configs_.get(), options.HTTPSettings);
  // The HTTP client has no use for the redacted-login flag; nothing in this system reads it.
  (void)options.LogRedactedLoginResponses;

  c->nextTaskID_.store(-1);
  // No loop runs yet, so the event starts out set and a wait for the loop's end returns at once.
  c->connectionLoopStopped_.Set();

  c->configurePlatformClient();
  // GetEndpoint throws on a missing name, so a platform without a table is turned into a returned
  // error before the lookups below.
  if (c->endpoints_.empty()) {
    return platform::Fail("parlox-client: endpoint base_url not found");
  }

  dgw::SocketOptions so;
  // The client owns the socket and the socket keeps these callbacks. A strong reference in them
  // would form a cycle, and neither object would ever be destroyed.
  std::weak_ptr<Client> weak = c;
  so.GetCookies = [weak]() -> std::string {
    auto self = weak.lock();
    return self ? self->cookies_->String() : std::string();
  };
  so.OnConnect = [weak](const platform::Context& ctx, const dgw::FatalErrorFunc&) -> platform::Status {
    auto self = weak.lock();
    if (!self) return platform::Fail(ErrClientIsNil);
    return self->onSocketConnect(ctx);
  };
  so.Origin = c->GetEndpoint("base_url");
  so.WSURL = c->GetEndpoint("dgw_keelson");
  // The endpoint table names the gateway with its https address; the WebSocket dials the same host as wss.
  if (so.WSURL.starts_with("https://")) so.WSURL = "wss://" + so.WSURL.substr(8);
  auto wsSettings = c->http_->WebsocketClient()->GetSettings();
  so.DialOpts.Client.TLS = wsSettings.tls;
  // The WebSocket client's limits: its TLS handshake (10 s) and the whole dial (20 s).
  so.DialOpts.Client.TLSHandshakeTimeout = wsSettings.tls_handshake_timeout;
  so.DialOpts.Client.Timeout = wsSettings.timeout;
  // Dial the way the HTTP client does, so that its time-outs and proxy apply.
  so.DialOpts.Client.DialTCP = [wsSettings](const platform::Context& ctx, const std::string& host,
                                            uint16_t port) -> platform::Result<int> {
    auto url = platform::http::URL::Parse("https://" + host + ":" + std::to_string(port) + "/");
    if (!url) return platform::Fail(url.error());
    auto sock = platform::http::DialTCP(ctx, *url, wsSettings);
    if (!sock) return platform::Fail(sock.error());
    // Release gives the descriptor to the caller, who must close it from then on.
    return sock->Release();
  };
  so.Log = c->Logger.With({platform::log::Str("socket", "main")});
  so.Duduvuzi = true;
  so.LoggingID = true;
  c->socket_ = dgw::NewSocket(std::move(so));
  return c;
}

Client::~Client() {
  // Cancelling comes first, because closing the task group waits for the loop to end. There is no
  // holder if no loop was ever started.
  if (auto h = currentLoop()) h->ctx.Cancel();
  tasks_.Close();
}

std::shared_ptr<Client::LoopHolder> Client::currentLoop() const {
  std::lock_guard lock(loopHolderMu_);
  return stopCurrentConnections_;
}

void Client::configurePlatformClient() {
  // Values outside this list leave the table empty, which NewClient reports as an error.
  switch (Platform.Value()) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      for (auto& [k, v] : endpoints::ForPlatform(Platform)) endpoints_.emplace(k, v);
      break;
    default:
      break;
  }
}

// A missing name is treated as a programming error and throws, so callers must ask only for names
// in their platform's table.
std::string Client::GetEndpoint(std::string_view name) {
  auto it = endpoints_.find(std::string(name));
  if (it == endpoints_.end()) {
    throw std::logic_error(fmt::format("parlox-client: endpoint {} not found", name));
  }
  return it->second;
}

bool Client::IsAuthenticated() {
  return configs_->BrowserConfigTable.CurrentUserInitialData.AccountID != "0";
}

bool Client::IsConnected() const { return socket_ && socket_->IsConnected(); }

void Client::SetEventHandler(EventHandler handler) {
  std::shared_ptr<const EventHandler> next;
  if (handler) next = std::make_shared<const EventHandler>(std::move(handler));
  // Declared outside the locked block so that the old handler is destroyed after the unlock. Its
  // captured objects may run code that calls back into the client, and handlerMu_ is not
  // recursive.
  std::shared_ptr<const EventHandler> previous;
  {
    std::lock_guard lock(handlerMu_);
    previous = std::exchange(eventHandler_, std::move(next));
  }
  // `previous` is released here, outside the lock; calls still running keep their own reference.
}

void Client::HandleEvent(const platform::Context& ctx, const Event& event) {
  // The handler object stays alive for this call even if it is replaced meanwhile.
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(handlerMu_);
    handler = eventHandler_;
  }
  // Running without the lock lets a handler call SetEventHandler itself without deadlocking.
  if (handler) (*handler)(ctx, event);
}

void Client::SetDevice(std::shared_ptr<kolvanic::store::Device> d) {
  std::lock_guard lock(deviceMu_);
  device_ = std::move(d);
}

std::shared_ptr<kolvanic::store::Device> Client::GetDevice() const {
  std::lock_guard lock(deviceMu_);
  return device_;
}

SyncManager* Client::GetSyncManager() const {
  std::lock_guard lock(syncMu_);
  return syncManager_.get();
}

SyncManager* Client::newSyncManager() {
  auto m = std::make_shared<SyncManager>(this);
  std::lock_guard lock(syncMu_);
  syncManager_ = m;
  return m.get();
}

platform::Status Client::WaitUntilCanSendMessages(const platform::Context& ctx, std::chrono::nanoseconds timeout) {
  if (canSendMessages_.IsSet()) return platform::Ok();
  auto limited = platform::WithTimeout(ctx, timeout);
  auto st = canSendMessages_.Wait(limited);
  limited.Cancel();
  if (st) return st;
  // The caller's context is asked, not the limited one, which has just been cancelled and would
  // tell nothing. With a 5 s timeout, a caller who cancels after 1 s gets the context's own error;
  // one who waits the full 5 s gets the timeout message.
  if (ctx.Done()) return platform::Fail(ctx.Err());
  return platform::Fail("timeout waiting for canSendMessages");
}

std::string Client::GetCursor(int64_t syncGroup) const {
  auto* m = GetSyncManager();
  if (!m) return "";
  return m->GetLastAppliedCursor(syncGroup);
}

// Registers a queue with room for one response. A second registration under the same ID replaces
// the first and closes its queue, so the earlier waiter does not hang on a queue nobody can fill.
SyncWaiter Client::AddSyncWaiter(int64_t requestID) {
  auto q = std::make_shared<platform::BoundedQueue<socket::PublishResponseData>>(1);
  SyncWaiter old;
  {
    std::lock_guard lock(waitersMu_);
    auto& slot = socketSyncWaiters_[requestID];
    old = std::exchange(slot, q);
  }
  if (old) old->Close();
  return q;
}

void Client::RemoveSyncWaiter(int64_t requestID, const SyncWaiter& waiter) {
  std::lock_guard lock(waitersMu_);
  auto it = socketSyncWaiters_.find(requestID);
  // The queue is compared as well as the ID: if a newer request has taken over the ID, a late
  // removal by the older one must leave the newer entry in place.
  if (it != socketSyncWaiters_.end() && it->second == waiter) socketSyncWaiters_.erase(it);
}

void Client::clearSyncWaiters() {
  std::unordered_map<int64_t, SyncWaiter> old;
  {
    std::lock_guard lock(waitersMu_);
    // Swapping empties the registry in one step, so a waiter that wakes and calls RemoveSyncWaiter
    // simply finds no entry.
    old.swap(socketSyncWaiters_);
  }
  for (auto& [id, q] : old) q->Close();
}

int64_t Client::KeelsonVersion() const { return configs_->VersionID; }

platform::Result<std::shared_ptr<dgw::PersistentStream>> Client::OpenSyncStream(const platform::Context& ctx,
                                                                                std::string envelope,
                                                                                const std::string& name) {
  std::weak_ptr<Client> weak = weak_from_this();
  return socket_->EstablishStream(
      ctx, std::nullopt, dgw::Bytes(std::move(envelope)), name,
      [weak](const platform::Context& c, const dgw::Bytes& data) -> platform::Status {
        auto self = weak.lock();
        // A payload that arrives after the client is gone is dropped as a success, unlike a
        // connect, which fails with ErrClientIsNil.
        if (!self) return platform::Ok();
        return self->handleFrame(c, data);
      },
      nullptr);
}

void Client::HandleSyncedTable(const platform::Context& ctx, std::shared_ptr<table::KSTable> table) {
  // The table pointer converts to the table alternative of Event, so synced tables reach the same
  // handler as connection changes.
  HandleEvent(ctx, std::move(table));
}

}  // namespace parlox
