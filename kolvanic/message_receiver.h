// Received messages: the intake of "message", "appdata" and "status" nodes
// (their source and details), newsletters' plaintexts, the version 3
// plaintexts delivered as DVMessage events, and the receive steps of nodes
// with encrypted children (kolvanic/receive_steps.h), one node or a run of
// them. internal::MessageReceiver takes the device's store, the event
// dispatcher, the answers, the sender names, the retry requests, the
// decryptor, the protocol messages, the options of the moment and the task
// and LID-pair steps it uses, not the client; it holds no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kolvanic/answers.h"
#include "kolvanic/binary/node.h"
#include "kolvanic/decryptor.h"
#include "kolvanic/internal/event_dispatcher.h"
#include "kolvanic/protocol_messages.h"
#include "kolvanic/retry_requests.h"
#include "kolvanic/sender_names.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class ClientTestPeer;
class ReceiveSteps;
}  // namespace kolvanic

namespace kolvanic::internal {

class MessageReceiver {
 public:
  // What the receiving reads of the client's options, at the time it reads them.
  struct Settings {
    bool Zedadorad = false;
    bool SynchronousAck = false;
    bool EnableDecryptedEventBuffer = false;
    std::shared_ptr<platform::Clock> Clock;
  };
  using SettingsSource = std::function<Settings()>;
  struct Steps {
    // Starts work on a task of the client's.
    std::function<void(std::string, std::function<void()>)> Go;
    // Saves the pair when one address is a LID and the other a phone number.
    std::function<void(const platform::Context&, const types::JID& first, const types::JID& second)>
        StoreLIDPNMapping;
  };

  // `background` is the client's context of background work, which outlives this.
  MessageReceiver(std::shared_ptr<store::Device> device, EventDispatcher& events, Answers& answers,
                  SenderNames& names, RetryRequests& retryRequests, Decryptor& decryptor, ProtocolMessages& protocol,
                  SettingsSource settings, Steps steps, const platform::Context& background,
                  util::log::LoggerPtr log)
      : device_(std::move(device)),
        events_(events),
        answers_(answers),
        names_(names),
        retryRequests_(retryRequests),
        decryptor_(decryptor),
        protocol_(protocol),
        settings_(std::move(settings)),
        steps_(std::move(steps)),
        background_(background),
        log_(std::move(log)) {}

  // Node handlers: "message" and "appdata" (decrypted), "status".
  void HandleEncrypted(const platform::Context& ctx, const binary::Node& node);
  void HandleUnencrypted(const platform::Context& ctx, const binary::Node& node);
  // The "message" nodes of a run received together, in batches where they allow it.
  void HandleRun(const platform::Context& ctx, std::span<const binary::Node> nodes);
  // The message's source and details; a missing or malformed required
  // attribute is an error.
  platform::Result<types::MessageInfo> ParseMessageInfo(const binary::Node& node);
  // Who sent the node and in which chat. The source is filled as far as
  // parsing got, also beside an error.
  std::pair<types::MessageSource, std::optional<platform::Error>> ParseMessageSource(const binary::Node& node,
                                                                                     bool requireParticipant);
  // Decrypts the node's encrypted children in order, hands each plaintext to
  // the event handlers and answers the server: a message receipt, an ack
  // (with a code when nothing could be handled) or nothing when a handler
  // failed. Never throws.
  void DecryptMessages(const platform::Context& ctx, types::MessageInfo info, const binary::Node& node);

 private:
  friend class kolvanic::ClientTestPeer;
  friend class kolvanic::ReceiveSteps;  // the receive steps of "message" nodes (receive_steps.h)

  // The attributes of the node's first child of the same tag, else of the node itself.
  std::pair<types::MsgBotInfo, std::optional<platform::Error>> parseMsgBotInfo(const binary::Node& node);
  std::pair<types::MsgMetaInfo, std::optional<platform::Error>> parseMsgMetaInfo(const binary::Node& node);
  // A newsletter message's plaintext as a Message event; true when a handler
  // failed. An undecodable plaintext is logged and gives no event.
  bool handlePlaintextMessage(const platform::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // Delivers a decrypted version 3 plaintext as a DVMessage event after
  // processing the sender-key distribution it carries. Gives (handlerFailed,
  // protobufFailed); a decoding failure is logged and delivers nothing.
  std::pair<bool, bool> handleDecryptedBastion(const platform::Context& ctx, const types::MessageInfo& info,
                                               std::string_view decrypted, int64_t retryCount);

  const std::shared_ptr<store::Device> device_;
  EventDispatcher& events_;
  Answers& answers_;
  SenderNames& names_;
  RetryRequests& retryRequests_;
  Decryptor& decryptor_;
  ProtocolMessages& protocol_;
  const SettingsSource settings_;
  const Steps steps_;
  const platform::Context& background_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
