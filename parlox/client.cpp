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

const platform::Error ErrClientIsNil = platform::Error::Sentinel("client is nil");

std::atomic<std::chrono::nanoseconds> ReconnectBackoffCap{std::chrono::seconds(300)};

bool IsSocketSyncedDatabase(int64_t database) {
  return database == 1 || database == 2 || database == 95 || database == 104;
}

platform::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<cookies::Cookies> cookies, ClientOptions options,
                                                    platform::log::Logger logger) {
  if (!cookies || cookies->Platform == types::PlatformUnset) {
    return platform::Fail("parlox: platform must be set in cookies");
  }
  std::shared_ptr<Client> c(new Client());
  c->cookies = std::move(cookies);
  c->Logger = std::move(logger);
  c->Platform = c->cookies->Platform;
  c->clock_ = options.Clock ? options.Clock : platform::Clock::Real();

  c->configs = std::make_unique<httpclient::Configs>(httpclient::NewConfigs(c.get()));
  c->http = httpclient::NewHTTPClient(c.get(), c->configs.get(), options.HTTPSettings);
  // The HTTP client has no use for the redacted-login flag; nothing in this system reads it.
  (void)options.LogRedactedLoginResponses;

  c->nextTaskID.store(-1);
  c->connectionLoopStopped.Set();

  c->configurePlatformClient();
  if (c->endpoints.empty()) {
    return platform::Fail("parlox-client: endpoint base_url not found");
  }

  dgw::SocketOptions so;
  std::weak_ptr<Client> weak = c;
  so.GetCookies = [weak]() -> std::string {
    auto self = weak.lock();
    return self ? self->cookies->String() : std::string();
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
  auto wsSettings = c->http->WebsocketClient()->GetSettings();
  so.DialOpts.Client.TLS = wsSettings.tls;
  // Dial the way the HTTP client does, so that its time-outs and proxy apply.
  so.DialOpts.Client.DialTCP = [wsSettings](const platform::Context& ctx, const std::string& host,
                                            uint16_t port) -> platform::Result<int> {
    auto url = platform::http::URL::Parse("https://" + host + ":" + std::to_string(port) + "/");
    if (!url) return platform::Fail(url.error());
    auto sock = platform::http::DialTCP(ctx, *url, wsSettings);
    if (!sock) return platform::Fail(sock.error());
    return sock->Release();
  };
  so.Log = c->Logger.With({platform::log::Str("socket", "main")});
  so.Duduvuzi = true;
  so.LoggingID = true;
  c->socket = dgw::NewSocket(std::move(so));
  return c;
}

Client::~Client() {
  if (auto h = currentLoop()) h->ctx.Cancel();
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(loopsMu_);
    loops.swap(loops_);
  }
  for (auto& t : loops) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void Client::configurePlatformClient() {
  switch (Platform.Value()) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      for (auto& [k, v] : endpoints::ForPlatform(Platform)) endpoints.emplace(k, v);
      break;
    default:
      break;
  }
}

std::string Client::GetEndpoint(std::string_view name) {
  auto it = endpoints.find(std::string(name));
  if (it == endpoints.end()) {
    throw std::logic_error(fmt::format("parlox-client: endpoint {} not found", name));
  }
  return it->second;
}

bool Client::IsAuthenticated() {
  return configs->BrowserConfigTable.CurrentUserInitialData.AccountID != "0";
}

bool Client::IsConnected() const { return socket && socket->IsConnected(); }

void Client::SetEventHandler(EventHandler handler) {
  std::shared_ptr<const EventHandler> next;
  if (handler) next = std::make_shared<const EventHandler>(std::move(handler));
  std::shared_ptr<const EventHandler> previous;
  {
    std::lock_guard lock(handlerMu_);
    previous = std::exchange(eventHandler, std::move(next));
  }
  // `previous` is released here, outside the lock; calls still running keep their own reference.
}

void Client::HandleEvent(const platform::Context& ctx, const Event& event) {
  // The handler object stays alive for this call even if it is replaced meanwhile.
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(handlerMu_);
    handler = eventHandler;
  }
  if (handler) (*handler)(ctx, event);
}

void Client::SetDevice(std::shared_ptr<void> d) {
  std::lock_guard lock(deviceMu_);
  device = std::move(d);
}

std::shared_ptr<void> Client::GetDevice() const {
  std::lock_guard lock(deviceMu_);
  return device;
}

SyncManager* Client::GetSyncManager() const {
  std::lock_guard lock(syncMu_);
  return syncManager.get();
}

SyncManager* Client::newSyncManager() {
  auto m = std::make_shared<SyncManager>(this);
  std::lock_guard lock(syncMu_);
  syncManager = m;
  return m.get();
}

platform::Status Client::WaitUntilCanSendMessages(const platform::Context& ctx, std::chrono::nanoseconds timeout) {
  if (canSendMessages.IsSet()) return platform::Ok();
  auto limited = platform::WithTimeout(ctx, timeout);
  auto st = canSendMessages.Wait(limited);
  limited.Cancel();
  if (st) return st;
  if (ctx.Done()) return platform::Fail(ctx.Err());
  return platform::Fail("timeout waiting for canSendMessages");
}

std::string Client::GetCursor(int64_t syncGroup) const {
  auto* m = GetSyncManager();
  if (!m) return "";
  return m->GetLastAppliedCursor(syncGroup);
}

Client::SyncWaiter Client::addSyncWaiter(int64_t requestID) {
  auto q = std::make_shared<platform::BoundedQueue<socket::PublishResponseData>>(1);
  SyncWaiter old;
  {
    std::lock_guard lock(waitersMu_);
    auto& slot = socketSyncWaiters[requestID];
    old = std::exchange(slot, q);
  }
  if (old) old->Close();
  return q;
}

void Client::removeSyncWaiter(int64_t requestID, const SyncWaiter& waiter) {
  std::lock_guard lock(waitersMu_);
  auto it = socketSyncWaiters.find(requestID);
  if (it != socketSyncWaiters.end() && it->second == waiter) socketSyncWaiters.erase(it);
}

void Client::clearSyncWaiters() {
  std::unordered_map<int64_t, SyncWaiter> old;
  {
    std::lock_guard lock(waitersMu_);
    old.swap(socketSyncWaiters);
  }
  for (auto& [id, q] : old) q->Close();
}

}  // namespace parlox
