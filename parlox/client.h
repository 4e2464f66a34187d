// The per-account protocol client: loads the messages page, keeps the gateway
// socket connected with a reconnecting loop, sends tasks and Keelson
// requests, keeps the databases in sync and reports connection changes and
// incoming tables to one event handler.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "parlox/errors.h"
#include "parlox/httpclient/owner.h"
#include "parlox/socket/publish.h"
#include "parlox/socket/task.h"
#include "parlox/sync.h"
#include "parlox/types/platform.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/base/tasks.h"
#include "platform/http/client.h"
#include "platform/log/log.h"

namespace parlox::cookies {
class Cookies;
}
namespace parlox::table {
class KSTable;
}
namespace parlox::types {
class UserInfo;
}
namespace parlox::dgw {
class Socket;
class Bytes;
}  // namespace parlox::dgw
namespace parlox::httpclient {
class HTTPClient;
struct Configs;
}  // namespace parlox::httpclient

namespace kolvanic {
class Client;
struct ClientOptions;
}
namespace kolvanic::store {
class Device;
}
namespace OXWebProtobufsOx6 {
class ClientPayload;
}

namespace parlox::types {
struct CryptoAuthToken;
}

namespace parlox {

struct ICDCFetchResponse;
class Client;
// Reaches the client's internals; defined by the package's tests only.
class ClientTestPeer;

// The longest wait between reconnection attempts; process-wide, 300 s by
// default. Set it before any client connects; the loop reads it at every step.
extern std::atomic<std::chrono::nanoseconds> ReconnectBackoffCap;

// The first completed initial sync since the messages page was loaded.
struct ConnectedEvent {};
// Every later completed initial sync.
struct ReconnectedEvent {};
// The gateway closed with 4003; the connection loop has stopped.
struct PermanentErrorEvent {
  platform::Error Err;
};
// Any other end of a connection; a reconnect follows.
struct TransientDisconnectEvent {
  std::optional<platform::Error> Err;
  int ConnectionAttempts = 0;
};

using Event = std::variant<ConnectedEvent, ReconnectedEvent, PermanentErrorEvent, TransientDisconnectEvent,
                           std::shared_ptr<table::KSTable>>;
// Called synchronously on the emitting thread; must accept concurrent calls.
using EventHandler = std::function<void(const platform::Context&, const Event&)>;

struct ClientOptions {
  platform::http::Settings HTTPSettings;
  bool LogRedactedLoginResponses = false;
  // Time source of the reconnect back-off; the real clock when unset.
  std::shared_ptr<platform::Clock> Clock;
};

// The account and the initial table of a loaded messages page.
struct MessagesPage {
  std::shared_ptr<types::UserInfo> User;
  std::shared_ptr<table::KSTable> Table;
};

// The reply of a thread-list page.
struct FetchThreadsResult {
  std::optional<socket::KeyStoreData> KeyStore;
  std::shared_ptr<table::KSTable> Table;
};

// Collects tasks into one batch, numbers them and writes the batch as JSON.
// Used by one thread.
class TaskManager {
 public:
  explicit TaskManager(Client* client) : client(client) {}

  // Adds one task, or logs why it was refused (no queue name, payload not writable).
  void AddNewTask(socket::Task& task);
  // The batch as JSON; the batch is emptied.
  platform::Result<std::string> FinalizePayload();

  const std::vector<socket::TaskData>& Tasks() const { return currTasks; }

 private:
  Client* client;
  std::vector<socket::TaskData> currTasks;
  std::string traceId;
};

class Client : public httpclient::Owner, public SyncHost, public std::enable_shared_from_this<Client> {
 public:
  // Cancels the connection loop and waits for it. Must not run on the loop's
  // own thread (an event handler must not release the last reference).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loads the messages page: the account and the initial table.
  platform::Result<MessagesPage> LoadMessagesPage(const platform::Context& ctx);
  // Starts the connection loop (replacing a running one); outcomes arrive as events.
  platform::Status Connect(const platform::Context& ctx);
  // Stops the connection loop and the socket; waits up to 5 s for the loop.
  void Disconnect();
  bool IsConnected() const;
  // Replaces the handler; null removes it. Calls in progress keep the handler they started with.
  void SetEventHandler(EventHandler handler);
  // Calls the handler when one is set, else drops the event.
  void HandleEvent(const platform::Context& ctx, const Event& event);
  // The encrypted-chat device that registration and the encrypted client use.
  void SetDevice(std::shared_ptr<kolvanic::store::Device> device);
  std::shared_ptr<kolvanic::store::Device> GetDevice() const;

  // ---- The encrypted-chat device (e2ee.cpp) ----
  // Registers the device with the service for the account `dvid`; on success
  // the device has its address and placeholder account and must be saved.
  platform::Status RegisterE2EE(const platform::Context& ctx, int64_t dvid);
  // A new encrypted-transport client for the registered device, wired to this
  // web session: its login payload, endpoints, browser identity and token refresh.
  platform::Result<std::unique_ptr<kolvanic::Client>> PrepareE2EEClient(const kolvanic::ClientOptions& options);
  // Renews the crypto auth token, unless it is far from expiring.
  platform::Status refreshCAT(const platform::Context& ctx);
  // The encrypted transport's login payload; none without a device or page configuration.
  std::shared_ptr<OXWebProtobufsOx6::ClientPayload> getClientPayload();
  // Waits until a gateway connection is up.
  platform::Status WaitUntilCanSendMessages(const platform::Context& ctx, std::chrono::nanoseconds timeout);
  // The next thread-list page of a sync group; no key store and no table when
  // there is nothing more to fetch.
  platform::Result<FetchThreadsResult> FetchMoreThreads(const platform::Context& ctx, int64_t syncGroup);
  // The last applied cursor of the database numbered like the sync group; empty when none.
  std::string GetCursor(int64_t syncGroup) const;

  httpclient::HTTPClient* GetHTTP() const { return http_.get(); }
  httpclient::Configs* GetConfigs() const { return configs_.get(); }
  SyncManager* GetSyncManager() const;
  std::shared_ptr<dgw::Socket> GetSocket() const { return socket_; }

  // The owner interface of the HTTP client and the page configuration.
  cookies::Cookies* GetCookies() override { return cookies_.get(); }
  std::string GetEndpoint(std::string_view name) override;
  platform::log::Logger GetLogger() override { return Logger; }
  types::Platform GetPlatform() override { return Platform; }
  bool IsAuthenticated() override;

  // Tasks.
  TaskManager NewTaskManager() { return TaskManager(this); }
  platform::Result<std::shared_ptr<table::KSTable>> ExecuteTasks(const platform::Context& ctx,
                                                                 const std::vector<socket::Task*>& tasks);
  platform::Status ExecuteStatelessTask(const platform::Context& ctx, socket::Task& task);

  // Sends a Keelson request on a one-off stream; no answer for type 4.
  platform::Result<std::optional<socket::PublishResponseData>> MakeKSRequest(const platform::Context& ctx,
                                                                             std::string_view payload, int type);
  // Updates the sync cursors and thread ranges from a handled table.
  void PostHandlePublishResponse(const std::shared_ptr<table::KSTable>& table);

  platform::log::Logger Logger;
  types::Platform Platform;

 private:
  friend platform::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<cookies::Cookies>, ClientOptions,
                                                             platform::log::Logger);
  friend class TaskManager;
  friend class ClientTestPeer;
  // Marks one connection loop: its cancellable context.
  struct LoopHolder {
    platform::Context ctx;
  };

  Client() = default;
  void configurePlatformClient();
  void connectionLoop(std::shared_ptr<LoopHolder> holder, platform::Context ctx);
  void markLoopStopped(const std::shared_ptr<LoopHolder>& holder);

  // Routes a payload pushed on a database stream: to the waiter of its
  // request ID, else to the event handler as a table.
  platform::Status handleFrame(const platform::Context& ctx, const dgw::Bytes& payload);
  platform::Status onSocketConnect(const platform::Context& ctx);
  platform::Status sendInitialThreadFetch(const platform::Context& ctx);
  platform::Result<std::shared_ptr<table::KSTable>> setupConfigs(const platform::Context& ctx,
                                                                 std::shared_ptr<table::KSTable> table);
  void updateSocketIDs();
  // The encrypted device's registration steps (e2ee.cpp).
  types::CryptoAuthToken currentCAT() const;
  // Posts `form` to the endpoint named `key` and decodes a 2xx answer's body.
  platform::Status doE2EERequest(const platform::Context& ctx, std::string_view key,
                                 std::vector<std::pair<std::string, std::string>> form,
                                 const std::function<platform::Status(std::string_view body)>& decode);
  platform::Result<ICDCFetchResponse> fetchICDC(const platform::Context& ctx, int64_t dvid,
                                                const std::array<uint8_t, 16>& uuid);

  // Makes a fresh sync manager and stores it.
  SyncManager* newSyncManager();
  // Closes every waiting queue and empties the registry.
  void clearSyncWaiters();
  std::shared_ptr<LoopHolder> currentLoop() const;

  // The sync manager's view of the client.
  const platform::log::Logger& SyncLog() const override { return Logger; }
  int64_t KeelsonVersion() const override;
  platform::Result<EncodedRequest> EncodeKSRequest(std::string_view payload, int type) override;
  SyncWaiter AddSyncWaiter(int64_t requestID) override;
  void RemoveSyncWaiter(int64_t requestID, const SyncWaiter& waiter) override;
  platform::Result<std::shared_ptr<dgw::PersistentStream>> OpenSyncStream(const platform::Context& ctx,
                                                                          std::string envelope,
                                                                          const std::string& name) override;
  void HandleSyncedTable(const platform::Context& ctx, std::shared_ptr<table::KSTable> table) override;
  platform::Result<std::shared_ptr<table::KSTable>> MakeGraphQLKSRequest(
      const platform::Context& ctx, int64_t database, const std::optional<std::string>& cursor,
      const std::optional<std::string>& syncParams) override;

  std::unique_ptr<httpclient::Configs> configs_;
  std::unique_ptr<httpclient::HTTPClient> http_;
  std::shared_ptr<dgw::Socket> socket_;
  std::atomic<bool> socketWasSynced_{false};
  std::atomic<bool> socketWasConnected_{false};
  std::atomic<uint32_t> packetsSent_{0};

  mutable std::mutex waitersMu_;
  std::unordered_map<int64_t, SyncWaiter> socketSyncWaiters_;  // guarded by waitersMu_

  // Guarded by a lock rather than std::atomic<std::shared_ptr>: a caller copies
  // the pointer under the lock and calls outside it, so a handler being removed
  // stays alive until every call through it has returned.
  mutable std::mutex handlerMu_;
  std::shared_ptr<const EventHandler> eventHandler_;  // guarded by handlerMu_

  mutable std::mutex syncMu_;
  std::shared_ptr<SyncManager> syncManager_;  // guarded by syncMu_

  std::shared_ptr<cookies::Cookies> cookies_;
  mutable std::mutex deviceMu_;
  std::shared_ptr<kolvanic::store::Device> device_;  // guarded by deviceMu_
  // Held across a whole token refresh; guards the count of refreshes asked
  // for while the token was far from expiring.
  std::mutex catRefreshLock_;
  int unnecessaryCATRequests_ = 0;  // guarded by catRefreshLock_
  // Guards the token in the page configuration while it is read or replaced,
  // so that its text and expiry are always seen together.
  mutable std::mutex catMu_;
  std::unordered_map<std::string, std::string> endpoints_;
  std::atomic<int64_t> nextTaskID_{-1};

  mutable std::mutex loopHolderMu_;
  std::shared_ptr<LoopHolder> stopCurrentConnections_;  // guarded by loopHolderMu_
  platform::Event connectionLoopStopped_;
  platform::Event canSendMessages_;

  std::shared_ptr<platform::Clock> clock_;
  // The connection loops; a replaced loop is joined once it has ended.
  platform::TaskGroup tasks_{"parlox client"};
};

// A client for the session in `cookies`, which must carry a platform with an endpoint table.
platform::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<cookies::Cookies> cookies, ClientOptions options,
                                                    platform::log::Logger logger);

}  // namespace parlox
