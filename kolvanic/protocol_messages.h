// Messages of the format without a Zedadorad configuration: what a decrypted
// message carries for the client itself (its secret, a group sender key, the
// protocol messages of the account's own devices: history-sync
// notifications, LID sync, placeholder resends, app-state recovery and key
// shares) before it is delivered as a Message event, the receipts that
// acknowledge protocol messages, the Message event a stored record describes,
// and bots' replies opened with the secret of the message they answer.
// internal::ProtocolMessages takes the device's store, the decryptor, the
// history-sync receiver, the app-state sync, the options of the moment and
// the send, dispatch and task steps it uses, not the client; it holds no lock
// of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kolvanic/appstate_sync.h"
#include "kolvanic/binary/node.h"
#include "kolvanic/decrypt.h"
#include "kolvanic/decryptor.h"
#include "kolvanic/events/events.h"
#include "kolvanic/history_sync_receiver.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace OXE2E {
class Message;
class MessageSecretMessage;
class PeerDataOperationRequestResponseMessage;
}  // namespace OXE2E
namespace OXWeb {
class WebMessageInfo;
}

namespace kolvanic::internal {

class ProtocolMessages {
 public:
  // What the protocol messages read of the client's options, at the time they read them.
  struct Settings {
    bool ManualHistorySyncDownload = false;
    bool DisableManualHistorySyncReceipt = false;
  };
  using SettingsSource = std::function<Settings()>;
  struct Steps {
    // Encodes and sends a node; gives the bytes also when sending failed.
    std::function<platform::Result<std::string>(const platform::Context&, const binary::Node&)> Send;
    // Hands an event to the event handlers; true when one failed.
    std::function<bool(const events::Event&)> Dispatch;
    // Starts work on a task of the client's.
    std::function<void(std::string, std::function<void()>)> Go;
  };

  ProtocolMessages(std::shared_ptr<store::Device> device, Decryptor& decryptor, HistorySyncReceiver& history,
                   AppStateSync& appState, SettingsSource settings, Steps steps, util::log::LoggerPtr log)
      : device_(std::move(device)),
        decryptor_(decryptor),
        history_(history),
        appState_(appState),
        settings_(std::move(settings)),
        steps_(std::move(steps)),
        log_(std::move(log)) {}

  // Processes the parts meant for the client itself, then delivers the
  // message as a Message event; true when a handler failed.
  bool HandleDecryptedMessage(const platform::Context& ctx, const types::MessageInfo& info,
                              std::shared_ptr<const OXE2E::Message> message, int64_t retryCount);
  // The secret, a group's sender key and the own devices' protocol messages;
  // false when the message must not be delivered.
  bool ProcessProtocolParts(const platform::Context& ctx, const types::MessageInfo& info,
                            const OXE2E::Message& message);
  bool HandleProtocolMessage(const platform::Context& ctx, const types::MessageInfo& info,
                             const OXE2E::Message& message);
  // The receipt of a protocol message, to the account without device; nothing for an empty ID.
  platform::Status SendProtocolMessageReceipt(const platform::Context& ctx, const std::string& id,
                                              const std::string& receiptType);
  // The Message event a stored message describes; the chat comes from the
  // record when `chat` is empty.
  platform::Result<events::Message> ParseWebMessage(const types::JID& chat,
                                                    std::shared_ptr<const OXWeb::WebMessageInfo> webMsg);
  // Keeps the message's secret (under the distributed chat for the account's
  // own root-secret distribution); reports only through the log.
  void StoreMessageSecret(const platform::Context& ctx, const types::MessageInfo& info, const OXE2E::Message& message);
  // A "msmsg" child from a bot: opened with the secret of the message it answers.
  platform::Result<DecryptedChild> DecryptBotChild(const platform::Context& ctx, const types::MessageInfo& info,
                                                   const binary::Node& child);

 private:
  // Opens a bot's reply under the secret of the message it answers.
  platform::Result<std::string> decryptBotMessage(const platform::Context& ctx, std::string_view messageSecret,
                                                  const OXE2E::MessageSecretMessage& message,
                                                  const std::string& messageID, const types::JID& targetSender,
                                                  const types::MessageInfo& info);
  // Delivers the messages of a placeholder resend; false when a handler failed.
  bool handlePlaceholderResendResponse(const OXE2E::PeerDataOperationRequestResponseMessage& response);
  // Stores the pairs and the migration time an own device shared.
  void storeLIDSyncMessage(const platform::Context& ctx, std::string_view payload);

  const std::shared_ptr<store::Device> device_;
  Decryptor& decryptor_;
  HistorySyncReceiver& history_;
  AppStateSync& appState_;
  const SettingsSource settings_;
  const Steps steps_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
