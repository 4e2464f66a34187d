// The encrypted transport's client: one per device. So far it holds its
// device, its loggers, the request-ID prefix and the event handlers through
// which everything the transport learns reaches its user; connecting, frame
// handling and requests come with it later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kolvanic/store/device.h"
#include "kolvanic/types/events/events.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"

namespace kolvanic {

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

  bool IsLoggedIn() const { return isLoggedIn_.load(); }
  bool paired() const { return paired_.load(); }
  // "<byte>.<byte>-": the prefix of this client's request IDs.
  const std::string& uniqueID() const { return uniqueID_; }

  const std::shared_ptr<store::Device> Store;
  const util::log::LoggerPtr Log;

 private:
  struct WrappedEventHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };

  Client(std::shared_ptr<store::Device> device, util::log::LoggerPtr log);

  util::log::LoggerPtr recvLog_;
  util::log::LoggerPtr sendLog_;
  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};
  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> paired_{false};
  std::shared_mutex eventHandlersLock_;
  std::vector<WrappedEventHandler> eventHandlers_;  // guarded by eventHandlersLock_
};

}  // namespace kolvanic
