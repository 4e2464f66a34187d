// The encrypted transport's client: one per device. So far it holds its
// device, its loggers, the event handlers through which everything the
// transport learns reaches its user, the handshake that makes its connection
// from a dialled frame socket, the routing of received answers, and info
// queries. Dialling, reconnecting and the node-handler queue come later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/handshake.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/events/events.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"

namespace kolvanic {

// "info query timed out"
extern const platform::Error ErrIQTimedOut;
// "websocket not connected"
extern const platform::Error ErrNotConnected;

// One info query.
struct IQRequest {
  std::string Namespace;
  std::string Type;
  types::JID To;      // left out when it has no server
  types::JID Target;  // left out when it has no server
  std::string ID;     // generated when empty
  std::string SmaxID;
  binary::NodeContent Content;
  std::chrono::nanoseconds Timeout{0};  // 0: 75 s
  bool NoRetry = false;
};

inline constexpr auto DefaultRequestTimeout = std::chrono::seconds(75);

using EventHandler = std::function<void(const types::events::Event&)>;
// Returns whether the event was handled; false stops its delivery to later handlers.
using EventHandlerWithSuccessStatus = std::function<bool(const types::events::Event&)>;

class Client {
 public:
  // The logger defaults to one that discards everything. A failing secure
  // random source is a bug and throws.
  static std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, util::log::LoggerPtr log = nullptr);

  // Registers a handler that always counts as handled; gives its ID (one
  // counter for the whole process, from 1).
  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  // Hands `event` to the handlers in registration order until one returns
  // false; true when one did. An exception escaping a handler is logged with
  // the event's type name and gives false.
  bool dispatchEvent(const types::events::Event& event);

  // Saves the pair when one address is a LID and the other a phone number;
  // a failure is logged.
  void StoreLIDPNMapping(const platform::Context& ctx, const types::JID& first, const types::JID& second);

  // Runs the connection handshake on a dialled frame socket; on success the
  // client's connection is the new Noise socket.
  platform::Status doHandshake(const platform::Context& ctx, std::shared_ptr<socket::FrameSocket> fs,
                               const util::keys::KeyPair& ephemeral);
  // Decodes, logs and routes one received frame: answers go to their waiters.
  void handleFrame(const platform::Context& ctx, std::string_view frame);
  // Encodes and sends a node; gives the bytes also when sending failed.
  platform::Result<std::string> sendNodeAndGetData(const platform::Context& ctx, const binary::Node& node);
  platform::Status sendNode(const platform::Context& ctx, const binary::Node& node);

  std::string generateRequestID();
  // Sends the query and waits for its answer: the answer of type "result",
  // or the answer and its IQError, or the failure.
  platform::Result<binary::Node> sendIQ(const platform::Context& ctx, IQRequest query);
  // Whether a waiter took `node`.
  bool receiveResponse(const platform::Context& ctx, const binary::Node& node);
  // Gives `node` to every waiter and forgets them (the connection went away).
  void clearResponseWaiters(const binary::Node& node);

  bool IsLoggedIn() const { return isLoggedIn_.load(); }
  bool paired() const { return paired_.load(); }
  // "<byte>.<byte>-": the prefix of this client's request IDs.
  const std::string& uniqueID() const { return uniqueID_; }

  const std::shared_ptr<store::Device> Store;
  const util::log::LoggerPtr Log;
  // The login payload of the handshake; without it the device's own.
  PayloadSource GetClientPayload;
  // The certificate root and the clock of the handshake and of query time-outs.
  HandshakeSettings Handshake;

  ~Client();

 private:
  struct WrappedEventHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };

  using Waiter = std::shared_ptr<platform::BoundedQueue<binary::Node>>;

  Client(std::shared_ptr<store::Device> device, util::log::LoggerPtr log);
  Waiter waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const Waiter& waiter);
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;

  util::log::LoggerPtr recvLog_;
  util::log::LoggerPtr sendLog_;
  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};
  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> paired_{false};
  mutable std::shared_mutex socketLock_;
  std::shared_ptr<socket::NoiseSocket> socket_;  // guarded by socketLock_
  std::mutex responseWaitersLock_;
  std::map<std::string, Waiter> responseWaiters_;  // guarded by responseWaitersLock_
  std::shared_mutex eventHandlersLock_;
  std::vector<WrappedEventHandler> eventHandlers_;  // guarded by eventHandlersLock_
};

}  // namespace kolvanic
