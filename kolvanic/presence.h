// Online status and typing state: the own availability (which the client
// also uses to switch the kind of its delivery receipts), presence
// subscriptions with the contact's privacy token, typing states, and the
// incoming "presence" and "chatstate" nodes as events. internal::Presence
// takes the device's store, the contact's stored token, the node sender, the
// client's settings of the moment, the availability step and the event
// dispatch, not the client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::internal {

class Presence {
 public:
  // What the presence code reads of the client's options, as they are when it runs.
  struct Settings {
    bool Zedadorad = false;
    bool ErrorOnSubscribeWithoutToken = false;
  };
  using SettingsFunc = std::function<Settings()>;
  // The contact's valid stored privacy token, or none.
  using TokenFunc =
      std::function<platform::Result<std::optional<std::string>>(const platform::Context&, const types::JID&)>;
  // Encodes and sends a node.
  using SendFunc = std::function<platform::Status(const platform::Context&, const binary::Node&)>;
  // Runs when the own availability is sent, before the node: true for "available".
  using AvailabilityFunc = std::function<void(bool available)>;
  // Who sent a node and in which chat; the error of a missing or malformed part.
  using SourceFunc =
      std::function<std::pair<types::MessageSource, std::optional<platform::Error>>(const binary::Node&)>;
  // Hands an event to the client's handlers; true when one failed.
  using DispatchFunc = std::function<bool(const events::Event&)>;

  Presence(std::shared_ptr<store::Device> device, TokenFunc token, SendFunc send, SettingsFunc settings,
           AvailabilityFunc availability, SourceFunc source, DispatchFunc dispatch, util::log::LoggerPtr log)
      : device_(std::move(device)),
        token_(std::move(token)),
        send_(std::move(send)),
        settings_(std::move(settings)),
        availability_(std::move(availability)),
        source_(std::move(source)),
        dispatch_(std::move(dispatch)),
        log_(std::move(log)) {}

  // The own availability ("available", "unavailable"), under the push name
  // (none in Zedadorad mode, where the name is not needed).
  platform::Status Send(const platform::Context& ctx, std::string_view state);
  // Subscribes to a contact's presence, with its privacy token when one is stored.
  platform::Status Subscribe(const platform::Context& ctx, const types::JID& jid);
  // The typing state ("composing" with its media, or "paused") in a chat.
  platform::Status SendChatState(const platform::Context& ctx, const types::JID& jid, std::string_view state,
                                 std::string_view media);

  // Node handlers: "presence" and "chatstate".
  void HandlePresence(const binary::Node& node);
  void HandleChatState(const binary::Node& node);

 private:
  const std::shared_ptr<store::Device> device_;
  const TokenFunc token_;
  const SendFunc send_;
  const SettingsFunc settings_;
  const AvailabilityFunc availability_;
  const SourceFunc source_;
  const DispatchFunc dispatch_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
