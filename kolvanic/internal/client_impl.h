// The transport client's implementation behind kolvanic::Client, which owns
// one and forwards every public operation to it: the device, the loggers, the
// parts (kolvanic/internal/parts.h), the connection's life cycle, the feature
// classes that take only the parts they use (InfoQueries, KeepAlive, Pairing,
// MediaTransfer, DeviceDirectory, GroupDirectory, PrivacyTokens, AppStateSync,
// AccountPrivacy, Presence, SenderNames, UserLookups, Answers, Receipts,
// ServerNotifications, DeviceEncryption, RetryHandler, RetryRequests,
// StatusBroadcasts, MessageSender, HistorySyncReceiver, Decryptor,
// ProtocolMessages, MessageReceiver) and the feature code still written as
// members, which the feature files (kolvanic/*.cpp) define. Only the package,
// the facade and what goes through ClientTestPeer (tests, fuzz targets,
// benchmarks) include this.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/answers.h"
#include "kolvanic/appstate_sync.h"
#include "kolvanic/binary/node.h"
#include "kolvanic/client_options.h"
#include "kolvanic/decrypt.h"
#include "kolvanic/decryptor.h"
#include "kolvanic/device_directory.h"
#include "kolvanic/device_encryption.h"
#include "kolvanic/devices.h"
#include "kolvanic/errors.h"
#include "kolvanic/events/events.h"
#include "kolvanic/group_directory.h"
#include "kolvanic/groups.h"
#include "kolvanic/handler_queue.h"
#include "kolvanic/handshake.h"
#include "kolvanic/history_sync.h"
#include "kolvanic/history_sync_receiver.h"
#include "kolvanic/info_queries.h"
#include "kolvanic/internal/parts.h"
#include "kolvanic/keepalive.h"
#include "kolvanic/media.h"
#include "kolvanic/media_transfer.h"
#include "kolvanic/message_receiver.h"
#include "kolvanic/message_secrets.h"
#include "kolvanic/message_sender.h"
#include "kolvanic/notification.h"
#include "kolvanic/pairing_flow.h"
#include "kolvanic/pairing_state.h"
#include "kolvanic/presence.h"
#include "kolvanic/privacy_settings.h"
#include "kolvanic/privacy_tokens.h"
#include "kolvanic/protocol_messages.h"
#include "kolvanic/receipt.h"
#include "kolvanic/request.h"
#include "kolvanic/retry.h"
#include "kolvanic/retry_handler.h"
#include "kolvanic/retry_requests.h"
#include "kolvanic/send.h"
#include "kolvanic/server_notifications.h"
#include "kolvanic/sender_names.h"
#include "kolvanic/signal/prekeys.h"
#include "kolvanic/status_broadcasts.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/group.h"
#include "kolvanic/types/message.h"
#include "kolvanic/user_lookups.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/sync.h"
#include "platform/base/tasks.h"
#include "platform/websocket/websocket.h"

namespace OXE2E {
class Message;
}

namespace kolvanic {

// Whether a failed connect is worth trying again: a dial failure, unless the
// server answered the upgrade with a status other than 408 or 500 to 504.
bool isRetryableConnectError(const platform::Error& err);

class ClientTestPeer;

namespace internal {

class ClientImpl {
 public:
  // The operations of kolvanic::Client, which documents them, and the
  // device, the logger and the context of background work it hands out.
  using Options = ClientOptions;
  ClientImpl(std::shared_ptr<store::Device> device, util::log::LoggerPtr log, Options options);
  Options options() const { return *opts(); }
  void SetClientPayload(PayloadSource source);
  void SetRefreshCAT(std::function<platform::Status(const platform::Context&)> refresh);
  void SetAutoReconnectHook(std::function<bool(const platform::Error&)> hook);
  void SetPreRetryCallback(PreRetryHook hook);
  void SetGetMessageForRetry(MessageForRetryHook hook);
  void SetPrePairCallback(PrePairHook hook);
  void SetMediaHTTP(MediaHTTPClient client);
  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  // Wraps each batch of received messages handled together (see EventBatchWrapper).
  void SetEventBatchWrapper(EventBatchWrapper wrapper);

  platform::Status Connect();
  platform::Status ConnectContext(const platform::Context& ctx);
  void Disconnect();
  bool WaitForConnection(std::chrono::nanoseconds timeout);
  // The same, ended early (false) when `ctx` ends.
  bool waitForConnection(const platform::Context& ctx, std::chrono::nanoseconds timeout);
  bool IsConnected() const;
  bool IsLoggedIn() const { return state_.LoggedIn(); }

  platform::Status SetPassive(const platform::Context& ctx, bool passive);

  // Downloads, uploads and deletions of encrypted media.
  MediaTransfer& Media() { return media_; }
  // Users' device lists and usync lookups.
  DeviceDirectory& Devices() { return devices_; }
  // App-state sync and its key requests.
  AppStateSync& AppState() { return appState_; }
  // The status privacy lists and the recipients of a status update.
  StatusBroadcasts& Broadcasts() { return broadcasts_; }
  // Encrypted sends and peer messages.
  MessageSender& Sender() { return sender_; }

  // The account's privacy settings.
  AccountPrivacy& Privacy() { return privacy_; }
  // The own availability, presence subscriptions and typing states.
  Presence& Presences() { return presence_; }
  // The full lookup of users.
  UserLookups& Users() { return users_; }
  // Incoming receipts and the read receipts sent.
  Receipts& ReceiptsOf() { return receipts_; }

  const std::shared_ptr<store::Device> Store;
  const util::log::LoggerPtr Log;
  platform::Context BackgroundEventCtx;
  ~ClientImpl();

 private:
  friend class kolvanic::ClientTestPeer;

  // Hands `event` to the handlers in registration order until one returns
  // false; true when one did. An exception escaping a handler is logged with
  // the event's type name and gives false.
  bool dispatchEvent(const events::Event& event);
  // Hands `event` to the handlers on a task of the client's, so the caller (a
  // read loop, the keep-alive) does not wait for them. Events handed over this
  // way reach the handlers one at a time, in the order they were handed over.
  void dispatchInOrder(events::Event event);
  // Events handed to tasks of their own (dispatchOnNewTask, dispatchInOrder)
  // that have not yet been through the handlers.
  size_t UndeliveredEvents() const { return events_.Undelivered(); }
  // Nodes whose handler has returned while their watchdog still holds its
  // clock wait (about to let go of it without the clock).
  size_t NodesWindingDown() const { return windingDown_.load(); }
  // IDs of the info queries whose answer the client still waits for.
  std::vector<std::string> AwaitedResponses() { return waiters_.IDs(); }

  // Saves the pair when one address is a LID and the other a phone number;
  // a failure is logged.
  void StoreLIDPNMapping(const platform::Context& ctx, const types::JID& first, const types::JID& second);

  // --- Connecting ---

  // Paired, logged in, the server's time offset, the expected disconnect and
  // the waits for a ready connection.
  internal::ConnectionState state_{Store && Store->ID().has_value()};

  // Decodes, logs and routes one received frame: answers go to their
  // waiters, nodes with a handler into the connection's handler queue.
  // A node that does not fit the full queue holds the caller up (see HandlerQueue).
  void handleFrame(const platform::Context& ctx, std::string_view frame, const std::shared_ptr<HandlerQueue>& queue);
  // Encodes and sends a node; gives the bytes also when sending failed.
  platform::Result<std::string> sendNodeAndGetData(const platform::Context& ctx, const binary::Node& node);
  platform::Status sendNode(const platform::Context& ctx, const binary::Node& node);
  // The week-long session number the unified-session report carries, from
  // the server's time.
  std::string getUnifiedSessionID();
  // Sends the unified-session report; a failure is only logged.
  void sendUnifiedSession();

  // --- Decryption of encrypted children ---
  // One-to-one and group children through the decrypted-event buffer, the
  // identities and sessions they touch, and sender-key distributions
  // (kolvanic/decrypt.cpp, kolvanic/event_buffer.cpp).
  internal::Decryptor decryptor_{
      Store,
      [this] {
        const auto o = opts();
        return internal::Decryptor::Settings{o->EnableDecryptedEventBuffer, o->AutoTrustIdentity, o->Handshake.Clock};
      },
      internal::Decryptor::Steps{
          .DispatchOnNewTask = [this](events::Event event) { dispatchOnNewTask(std::move(event)); },
          .Go = [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
      },
      Log};

  // --- Received messages ---
  // Their intake and receive steps (kolvanic/message.cpp, kolvanic/bastion.cpp,
  // kolvanic/receive_steps.cpp): see receiver_. Node handlers "message" and
  // "appdata" (decrypted), "status".
  void handleEncryptedMessage(const platform::Context& ctx, const binary::Node& node) {
    receiver_.HandleEncrypted(ctx, node);
  }
  void handleUnencryptedMessage(const platform::Context& ctx, const binary::Node& node) {
    receiver_.HandleUnencrypted(ctx, node);
  }

  // --- Messages of the format without a Zedadorad configuration ---
  // Their parts meant for the client itself, the protocol messages of the own
  // devices, stored records and bots' replies (kolvanic/protocol_messages.cpp,
  // kolvanic/web_message.cpp, kolvanic/message_secrets.cpp): see protocol_.

  // --- Acknowledgements ---
  // Acks and delivery receipts, kept together while a handler-queue worker
  // handles a batch of nodes (kolvanic/ack.cpp).
  internal::Answers answers_{
      [this] { return opts()->SynchronousAck; },
      [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
      [this] { return currentSocket(); },
      [this](const platform::Context& ctx, const binary::Node& node) { return sendNodeAndGetData(ctx, node); },
      BackgroundEventCtx, Log, Log->Sub("Send")};
  void keepAnswers(bool keep) { answers_.Keep(keep); }

  // --- Receipts ---
  // Incoming receipts as events and the read receipts sent (kolvanic/receipt.cpp).
  internal::Receipts receipts_{
      [this](const platform::Context& ctx) { return privacy_.Get(ctx); },
      [this](const platform::Context& ctx, const binary::Node& node) { return sendNodeAndGetData(ctx, node); },
      [this](const binary::Node& node) { return receiver_.ParseMessageSource(node, false); },
      [this](const events::Event& event) { return dispatchEvent(event); },
      [this](const platform::Context& ctx, const binary::Node& node) { return answers_.Deferred(ctx, node); },
      [this](const platform::Context& ctx, const binary::Node& node, int code) {
        go("ack", [this, ctx, node, code] { answers_.SendAck(ctx, node, code); });
      },
      [this](const platform::Context& ctx, const events::Receipt& receipt, const binary::Node& node) {
        go("retry receipt", [this, ctx, receipt, node] { retries_.TryHandleReceipt(ctx, receipt, node); });
      },
      Log};
  // Node handler "receipt".
  void handleReceipt(const platform::Context& ctx, const binary::Node& node) { receipts_.Handle(ctx, node); }
  // Retry receipts for undecryptable messages and the requests to the
  // account's phone for them (kolvanic/retry_requests.cpp).
  internal::RetryRequests::Settings retryRequestSettings() const;
  // Sends the own devices the request for an unavailable message.
  std::optional<platform::Error> askOwnDevicesForMessage(const platform::Context& ctx, const types::MessageInfo& info);
  internal::RetryRequests retryRequests_{
      Store, [this] { return retryRequestSettings(); },
      internal::RetryRequests::Steps{
          .Send = [this](const platform::Context& ctx, const binary::Node& node) {
            return sendNodeAndGetData(ctx, node);
          },
          .AskOwnDevices = [this](const platform::Context& ctx,
                                  const types::MessageInfo& info) { return askOwnDevicesForMessage(ctx, info); },
          .Go = [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
      },
      BackgroundEventCtx, Log};

  // --- Presence and chat state ---
  // The own availability, subscriptions, typing states and their incoming
  // nodes (kolvanic/presence.cpp).
  internal::Presence presence_{
      Store, [this](const platform::Context& ctx, const types::JID& jid) { return tokens_.Ensure(ctx, jid); },
      [this](const platform::Context& ctx, const binary::Node& node) { return sendNode(ctx, node); },
      [this] {
        const auto o = opts();
        return internal::Presence::Settings{o->ZedadoradConfig.has_value(), o->ErrorOnSubscribePresenceWithoutToken};
      },
      [this](bool available) {
        if (available) go("unified session", [this] { sendUnifiedSession(); });
        answers_.SetAvailable(available);
      },
      [this](const binary::Node& node) { return receiver_.ParseMessageSource(node, true); },
      [this](const events::Event& event) { return dispatchEvent(event); }, Log};
  // Node handlers: "presence" and "chatstate".
  void handlePresence(const platform::Context&, const binary::Node& node) { presence_.HandlePresence(node); }
  void handleChatState(const platform::Context&, const binary::Node& node) { presence_.HandleChatState(node); }

  // --- Reporting tokens ---
  // A free function of the message secrets (kolvanic/message_secrets.h).

  // --- Privacy settings ---
  // Fetched once, cached and changed by notifications (kolvanic/privacy_settings.cpp).
  internal::PrivacySettingsCache privacySettings_;
  internal::AccountPrivacy privacy_{
      privacySettings_,
      [this](const platform::Context& ctx, IQRequest query) { return iq_.Send(ctx, std::move(query)); },
      [this](const events::Event& event) { return dispatchEvent(event); },
      [this] { return opts()->ZedadoradConfig.has_value(); }, Log};

  // --- Sender names ---
  // Push and business names in the contact store (kolvanic/names.cpp).
  internal::SenderNames names_{Store, [this](const events::Event& event) { return dispatchEvent(event); }, Log};

  // --- Message IDs, device lists and groups ---
  // The device lists and their cache (kolvanic/devices.cpp, kolvanic/device_notifications.cpp).
  internal::DeviceDirectory devices_{
      Store, [this](const platform::Context& ctx, IQRequest query) { return iq_.Send(ctx, std::move(query)); },
      [this] { return iq_.NextID(); },
      [this](const platform::Context& ctx, const types::JID& jid) { return tokens_.Ensure(ctx, jid); },
      [this](const platform::Context& ctx, const types::JID& first, const types::JID& second) {
        StoreLIDPNMapping(ctx, first, second);
      },
      Log};

  // The groups: their queries, cached members and notifications
  // (kolvanic/groups.cpp, kolvanic/group_notifications.cpp).
  internal::GroupCache groupCache_;
  internal::GroupDirectory groups_{
      Store, groupCache_,
      [this](const platform::Context& ctx, IQRequest query) { return iq_.Send(ctx, std::move(query)); },
      [this] { return opts()->GroupInviteLinkBase; }, Log};

  // --- User lookups ---
  // The full lookup of users, over the device directory's usync (kolvanic/user_info.cpp).
  internal::UserLookups users_{Store, devices_, names_, Log};

  // --- Server notifications and call stanzas ---
  // "encrypt": the server's pre-key count (only from the server), or a
  // contact's identity change, which forgets its identities and sessions.
  void handleEncryptNotification(const platform::Context& ctx, const binary::Node& node);
  void handleMediaRetryNotification(const platform::Context& ctx, const binary::Node& node);
  // The account's and contacts' notifications and the call stanzas
  // (kolvanic/account_notifications.cpp, kolvanic/calls.cpp).
  internal::ServerNotifications notifications_{
      Store,
      answers_,
      privacy_,
      devices_,
      [this](const platform::Context& ctx, const types::JID& jid) { return tokens_.StorageLID(ctx, jid); },
      [this](const platform::Context& ctx, const std::string& name) { return appState_.Fetch(ctx, name, false, false); },
      [this](const events::Event& event) { return dispatchEvent(event); },
      Log};
  // Node handler "call".
  void handleCallEvent(const platform::Context& ctx, const binary::Node& node) { notifications_.HandleCall(ctx, node); }

  // --- Pairing (kolvanic/pairing*.cpp) ---
  // QR, link-code and passkey pairings and the pairing secret's rotation.
  internal::Pairing::Settings pairingSettings() const;
  internal::Pairing pairing_{
      Store, state_, [this] { return pairingSettings(); },
      internal::Pairing::Steps{
          .SendNode = [this](const platform::Context& ctx, const binary::Node& node) { return sendNode(ctx, node); },
          .SendIQ = [this](const platform::Context& ctx, IQRequest query) { return iq_.Send(ctx, std::move(query)); },
          .Dispatch = [this](const events::Event& event) { return dispatchEvent(event); },
          .Go = [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
          .Disconnect = [this] { Disconnect(); },
          .SendUnifiedSession = [this] { sendUnifiedSession(); },
          .StoreLIDPN = [this](const platform::Context& ctx, const types::JID& first,
                               const types::JID& second) { StoreLIDPNMapping(ctx, first, second); },
      },
      Log};
  // Node handler "iq": the pairing requests the server starts.
  void handleIQ(const platform::Context& ctx, const binary::Node& node) { pairing_.HandleIQ(ctx, node); }

  // --- Status broadcasts (kolvanic/status_privacy.cpp) ---
  internal::StatusBroadcasts broadcasts_{
      Store, [this](const platform::Context& ctx, IQRequest query) { return iq_.Send(ctx, std::move(query)); }};

  // --- Per-device encryption (kolvanic/send.cpp, kolvanic/send_ombrix.cpp) ---
  internal::DeviceEncryption::Settings encryptionSettings() const;
  internal::DeviceEncryption encryption_{
      Store, [this] { return encryptionSettings(); },
      internal::DeviceEncryption::Steps{
          .FetchPreKeys = [this](const platform::Context& ctx, const std::vector<types::JID>& devices) {
            return preKeys().fetchPreKeysNoError(ctx, devices);
          },
          .ClearUntrustedIdentity = [this](const platform::Context& ctx,
                                           const types::JID& target) {
            return decryptor_.ClearUntrustedIdentity(ctx, target);
          },
          .MigrateSessions = [this](const platform::Context& ctx, const types::JID& pn,
                                    const types::JID& lid) { decryptor_.MigrateSessionStore(ctx, pn, lid); },
      },
      Log};

  // --- Sent messages kept for retries ---
  // The ring of sent messages and the answers to retry receipts
  // (kolvanic/recent_messages.cpp, kolvanic/retry_receipt.cpp).
  internal::RecentMessageRing recentMessages_;
  internal::RetryHandler::Settings retrySettings() const;
  internal::RetryHandler retries_{
      Store, recentMessages_, encryption_, [this] { return retrySettings(); },
      internal::RetryHandler::Steps{
          .FetchPreKeys = [this](const platform::Context& ctx, const std::vector<types::JID>& devices) {
            return preKeys().fetchPreKeys(ctx, devices);
          },
          .MigrateSessions = [this](const platform::Context& ctx, const types::JID& pn,
                                    const types::JID& lid) { decryptor_.MigrateSessionStore(ctx, pn, lid); },
          .MessageContent = [this](binary::Node enc, const OXE2E::Message& message, const binary::AttrMap& attrs,
                                   bool includeIdentity) {
            return sender_.MessageContent(std::move(enc), message, attrs, includeIdentity, nodeExtras{});
          },
          .Send = [this](const platform::Context& ctx, const binary::Node& node) {
            return sendNodeAndGetData(ctx, node);
          },
          .DeferredAck = [this](const platform::Context& ctx, const binary::Node& node) {
            return answers_.Deferred(ctx, node);
          },
      },
      Log};


  // Whether a waiter took `node`.
  bool receiveResponse(const binary::Node& node) { return waiters_.Deliver(node); }
  // Gives `node` to every waiter and forgets them (the connection went away).
  void clearResponseWaiters(const binary::Node& node) { waiters_.Clear(node); }

  // This device's pre-keys on the server, asked and uploaded through info queries
  // on the handshake's clock (made on first use, after the clock is set).
  signal::PreKeys& preKeys();

  using Waiter = internal::ResponseWaiters::Waiter;
  using NodeHandler = void (ClientImpl::*)(const platform::Context&, const binary::Node&);

  // The hooks' current values.
  struct Hooks {
    PayloadSource ClientPayload;
    std::function<platform::Status(const platform::Context&)> RefreshCAT;
    std::function<bool(const platform::Error&)> AutoReconnect;
    PreRetryHook PreRetry;
    MessageForRetryHook MessageForRetry;
    PrePairHook PrePair;
    MediaHTTPClient MediaHTTP;
  };
  // The options and hooks, replaced whole: readers hold the snapshot they
  // loaded, a setter swaps in a changed copy.
  struct Settings {
    Options options;
    Hooks hooks;
  };
  std::shared_ptr<const Options> opts() const {
    auto s = settings();
    return std::shared_ptr<const Options>(s, &s->options);
  }
  std::shared_ptr<const Hooks> hooks() const {
    auto s = settings();
    return std::shared_ptr<const Hooks>(s, &s->hooks);
  }
  std::shared_ptr<const Settings> settings() const {
    std::lock_guard lock(settingsMu_);
    return settings_;
  }
  // Applies `change` to a copy of the settings and swaps it in.
  void changeSettings(const std::function<void(Settings&)>& change);
  // A lock rather than an atomic shared pointer, whose inner lock
  // ThreadSanitizer cannot see. Taken alone.
  mutable std::mutex settingsMu_;
  std::shared_ptr<const Settings> settings_;  // guarded by settingsMu_
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;
  std::shared_ptr<platform::Clock> clock() const { return opts()->Handshake.Clock; }
  // Starts `fn` on a task of the client; nothing once the client is going away.
  void go(std::string name, std::function<void()> fn);
  // Hands `event` to the handlers on a task of its own, so the caller (a read
  // loop, the keep-alive) does not wait for them.
  void dispatchOnNewTask(events::Event event);

  // Connecting; the forms with `conn` run inside a connect or disconnect.
  using Connection = internal::BasicConnection<socket::NoiseSocket>;
  platform::Status connect(const platform::Context& ctx);
  platform::Status unlockedConnect(const platform::Context& ctx, Connection::Exclusive& conn);
  void unlockedDisconnect(Connection::Exclusive& conn);
  // Runs the handshake on a dialled frame socket; on success the new Noise
  // socket is the connection's and its handler queue is returned.
  platform::Result<std::shared_ptr<HandlerQueue>> doHandshake(const platform::Context& ctx,
                                                              std::shared_ptr<socket::FrameSocket> fs,
                                                              const util::keys::KeyPair& ephemeral,
                                                              Connection::Exclusive& conn);
  // The connection numbered `generation` ended without an explicit disconnect.
  void onDisconnect(const platform::Context& ctx, uint64_t generation, bool remote);
  void autoReconnect(const platform::Context& ctx);
  // Wakes the waits for a ready connection once a connect in progress has ended.
  void closeSocketWaitChan();
  // Connected and logged in; `socket` read inside a connect's lock.
  bool ready(const std::shared_ptr<socket::NoiseSocket>& socket) const;

  // Frame handling.
  void handlerQueueLoop(const platform::Context& ctx, const platform::Context& socketCtx,
                        std::shared_ptr<HandlerQueue> queue, std::shared_ptr<platform::Event> wait);
  void runNodeHandler(const platform::Context& ctx, const binary::Node& node);

  // The notification handlers by type.
  struct NotificationRoute;
  static const std::map<std::string, NotificationRoute, std::less<>>& notificationRoutes();
  // Connection events.
  void handleStreamError(const platform::Context& ctx, const binary::Node& node);
  void handleConnectFailure(const platform::Context& ctx, const binary::Node& node);
  void handleConnectSuccess(const platform::Context& ctx, const binary::Node& node);
  void handleIB(const platform::Context& ctx, const binary::Node& node);
  void handleNotification(const platform::Context& ctx, const binary::Node& node);
  void postConnect(const platform::Context& ctx);

  util::log::LoggerPtr recvLog_;
  util::log::LoggerPtr sendLog_;
  const std::map<std::string, NodeHandler> nodeHandlers_;
  std::once_flag preKeysOnce_;
  std::unique_ptr<signal::PreKeys> preKeys_;  // set once, by preKeys()
  const platform::Context life_;  // ends in the destructor

  // The lock order of these and of the parts is written in kolvanic/internal/parts.h.

  // The socket, its generation, the handler queue's end and the back-off.
  Connection conn_;
  internal::ResponseWaiters waiters_;
  // The handler queue of the latest connection, woken when an answer becomes awaited.
  std::mutex readerQueueLock_;
  std::shared_ptr<HandlerQueue> readerQueue_;  // guarded by readerQueueLock_
  void wakeReader();
  // Request IDs, the sends whose answer is awaited and the resend after a
  // reconnect (kolvanic/info_queries.cpp).
  internal::InfoQueries iq_{waiters_, [this] { return clock(); },
                            internal::InfoQueries::Steps{
                                .Send = [this](const platform::Context& ctx, const binary::Node& node) {
                                  return sendNodeAndGetData(ctx, node);
                                },
                                .WakeReader = [this] { wakeReader(); },
                                .WaitForConnection = [this](const platform::Context& ctx,
                                                            std::chrono::nanoseconds timeout) {
                                  return waitForConnection(ctx, timeout);
                                },
                                .Socket = [this] { return currentSocket(); },
                            },
                            Log};
  // The pings of each connection (kolvanic/keepalive.cpp).
  internal::KeepAlive::Settings keepAliveSettings() const;
  internal::KeepAlive keepAlive_{
      state_, iq_, [this] { return keepAliveSettings(); },
      internal::KeepAlive::Steps{
          .DispatchInOrder = [this](events::Event event) { dispatchInOrder(std::move(event)); },
          .Disconnect = [this] { Disconnect(); },
          .Go = [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
          .AutoReconnect = [this](const platform::Context& ctx) { autoReconnect(ctx); },
      },
      Log};
  // Starts its tasks in tasks_, which is closed before the dispatcher goes.
  internal::EventDispatcher events_{tasks_, Log};
  std::atomic<size_t> windingDown_{0};

  // Privacy tokens, on the client's clock.
  types::Time tcTokenNow() const { return clock()->Now(); }
  internal::TokenBook tokenBook_{[this] { return tcTokenNow(); }};
  // The tokens sent and issued to contacts (kolvanic/privacy_tokens.cpp, kolvanic/cs_token.cpp).
  internal::PrivacyTokens tokens_{
      Store, tokenBook_,
      [this](const platform::Context& ctx, IQRequest query) { return iq_.Send(ctx, std::move(query)); },
      [this](std::string name, std::function<void(const platform::Context&)> fn) {
        go(std::move(name), [this, fn = std::move(fn)] { fn(BackgroundEventCtx); });
      },
      Log};

  // The media connection and the transfers that use it.
  internal::MediaConnCache mediaConn_;
  internal::MediaTransfer::Settings mediaSettings() const;
  internal::MediaTransfer media_{mediaConn_, [this] { return mediaSettings(); },
                                 [this](const platform::Context& ctx, IQRequest query) {
                                   return iq_.Send(ctx, std::move(query));
                                 },
                                 [this] { return history_.CompanionMetaNonce(); }, Log};
  // App-state sync (kolvanic/appstate_*.cpp), with the media transfers of its external blobs.
  internal::AppStateSync::Settings appStateSettings() const;
  internal::AppStateSync appState_{
      Store,
      media_,
      [this] { return appStateSettings(); },
      [this](const platform::Context& ctx, IQRequest query) { return iq_.Send(ctx, std::move(query)); },
      [this](const events::Event& event) { return dispatchEvent(event); },
      [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
      [this](const platform::Context& ctx, const OXE2E::Message& message) {
        return sender_.SendPeerMessage(ctx, message).second;
      },
      Log};
  // History sync (kolvanic/history_sync.cpp), with the media transfers of its blobs.
  internal::HistorySyncReceiver history_{
      Store, media_,
      [this] {
        const auto o = opts();
        return internal::HistorySyncReceiver::Settings{o->MaxHistorySyncBytes, o->Handshake.Clock};
      },
      internal::HistorySyncReceiver::Steps{
          .Dispatch = [this](const events::Event& event) { return dispatchEvent(event); },
          .Go = [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
      },
      BackgroundEventCtx, Log};
  // The other format's decrypted messages, with the decryptor, the history
  // sync and the app-state sync their protocol messages use.
  internal::ProtocolMessages protocol_{
      Store, decryptor_, history_, appState_,
      [this] {
        const auto o = opts();
        return internal::ProtocolMessages::Settings{o->ManualHistorySyncDownload, o->DisableManualHistorySyncReceipt};
      },
      internal::ProtocolMessages::Steps{
          .Send = [this](const platform::Context& ctx, const binary::Node& node) {
            return sendNodeAndGetData(ctx, node);
          },
          .Dispatch = [this](const events::Event& event) { return dispatchEvent(event); },
          .Go = [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
      },
      Log};
  // Received messages, over the parts their handling uses.
  internal::MessageReceiver receiver_{
      Store,
      events_,
      answers_,
      names_,
      retryRequests_,
      decryptor_,
      protocol_,
      [this] {
        const auto o = opts();
        return internal::MessageReceiver::Settings{o->ZedadoradConfig.has_value(), o->SynchronousAck,
                                                   o->EnableDecryptedEventBuffer, o->Handshake.Clock};
      },
      internal::MessageReceiver::Steps{
          .Go = [this](std::string name, std::function<void()> fn) { go(std::move(name), std::move(fn)); },
          .StoreLIDPNMapping = [this](const platform::Context& ctx, const types::JID& first,
                                      const types::JID& second) { StoreLIDPNMapping(ctx, first, second); },
      },
      BackgroundEventCtx, Log};

  // --- Encrypted sends (kolvanic/send.cpp, kolvanic/send_ombrix_*.cpp, kolvanic/peer_send.cpp) ---
  internal::MessageSender::Settings senderSettings() const;
  internal::MessageSender sender_{
      Store,
      devices_,
      groups_,
      broadcasts_,
      users_,
      tokens_,
      tokenBook_,
      encryption_,
      retries_,
      [this] { return senderSettings(); },
      internal::MessageSender::Steps{
          .Send = [this](const platform::Context& ctx, const binary::Node& node) {
            return sendNodeAndGetData(ctx, node);
          },
          .Await = [this](const std::string& id) { return iq_.Await(id); },
          .CancelAwait = [this](const std::string& id, const Waiter& waiter) { iq_.CancelAwait(id, waiter); },
          .Resend = [this](const platform::Context& ctx, const std::string& reqType, const std::string& id,
                           const binary::Node& disconnectNode, std::chrono::nanoseconds timeout,
                           const std::string& data) {
            return iq_.Resend(ctx, reqType, id, disconnectNode, timeout, data);
          },
      },
      Log};

  platform::TaskGroup tasks_{"kolvanic client"};  // last: closed first on destruction
};

}  // namespace internal
}  // namespace kolvanic
