// Encrypted sends: a Zedadorad message to a user or group, an Ombrix-format
// message to a user, group, status list, channel, bot or the account's own
// devices, and the tail both share once the stanza is built (the wait for the
// server's answer, its resend after a dropped connection, the participant-
// hash check). Sends of one client run one at a time, under the send lock,
// from the record for retries to the server's answer. The sender takes the
// device's store, the device and group directories, the status lists, the
// user lookups, the privacy tokens, the per-device encryption, the retry handler and the
// connection's steps it uses, not the client.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/device_directory.h"
#include "kolvanic/device_encryption.h"
#include "kolvanic/group_directory.h"
#include "kolvanic/internal/response_waiters.h"
#include "kolvanic/internal/token_book.h"
#include "kolvanic/privacy_tokens.h"
#include "kolvanic/proto/bastion/bastion.h"
#include "kolvanic/retry_handler.h"
#include "kolvanic/send.h"
#include "kolvanic/status_broadcasts.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/user_lookups.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class ClientTestPeer;
}
namespace OXE2E {
class Message;
}
namespace OXCommon {
class MessageKey;
}
namespace OXMsgApplication {
class MessageApplication_Metadata;
}

namespace kolvanic::internal {

class MessageSender {
 public:
  // What the sender reads of the client's options, at the time it reads them.
  struct Settings {
    bool SendReportingTokens = false;
    bool Zedadorad = false;  // decimal message IDs
    std::shared_ptr<platform::Clock> Clock;
  };
  using SettingsSource = std::function<Settings()>;
  using Waiter = ResponseWaiters::Waiter;
  // The steps that belong to the connection.
  struct Steps {
    // Encodes and sends a node; gives the bytes also when sending failed.
    std::function<platform::Result<std::string>(const platform::Context&, const binary::Node&)> Send;
    // A waiter for the answer to `id`, and its cancellation.
    std::function<Waiter(const std::string& id)> Await;
    std::function<void(const std::string& id, const Waiter&)> CancelAwait;
    // Sends the frame `data` once more after the connection dropped and waits
    // for its answer (see InfoQueries::Resend).
    std::function<platform::Result<binary::Node>(const platform::Context&, const std::string& reqType,
                                                 const std::string& id, const binary::Node& disconnectNode,
                                                 std::chrono::nanoseconds timeout, const std::string& data)>
        Resend;
  };

  MessageSender(std::shared_ptr<store::Device> device, DeviceDirectory& devices, GroupDirectory& groups,
                StatusBroadcasts& broadcasts, UserLookups& users, PrivacyTokens& tokens, TokenBook& tokenBook,
                DeviceEncryption& encryption, RetryHandler& retries, SettingsSource settings, Steps steps,
                util::log::LoggerPtr log)
      : device_(std::move(device)),
        devices_(devices),
        groups_(groups),
        broadcasts_(broadcasts),
        users_(users),
        tokens_(tokens),
        tokenBook_(tokenBook),
        encryption_(encryption),
        retries_(retries),
        settings_(std::move(settings)),
        steps_(std::move(steps)),
        log_(std::move(log)) {}

  // The operations of kolvanic::Client, which documents them.
  std::pair<SendResult, std::optional<platform::Error>> SendMessage(const platform::Context& ctx, types::JID to,
                                                                    OXE2E::Message& message,
                                                                    const std::vector<SendExtraParams>& extra = {});
  std::pair<SendResult, std::optional<platform::Error>> SendDVMessage(
      const platform::Context& ctx, const types::JID& to, const proto::bastion::RealMessageApplicationSub& message,
      OXMsgApplication::MessageApplication_Metadata* metadata, const std::vector<SendExtraParams>& extra = {});
  std::pair<SendResult, std::optional<platform::Error>> SendPeerMessage(const platform::Context& ctx,
                                                                        const OXE2E::Message& message);
  std::string GenerateMessageID();

  // The key of message `id` in `chat` from `sender`, as the own devices know
  // it: from someone else when the sender is another user, who is named as
  // the participant outside one-to-one chats.
  OXCommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id);
  // Asks the own devices to send again the message `id` that could not be read.
  OXE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                const std::string& id);
  // The children of a "message" node around its "participants": the device
  // identity when asked for, the poll "meta", the extras and the "biz" node.
  std::vector<binary::Node> MessageContent(binary::Node participantsNode, const OXE2E::Message& message,
                                           const binary::AttrMap& attrs, bool includeIdentity,
                                           const nodeExtras& extras);

 private:
  friend class kolvanic::ClientTestPeer;

  // --- Zedadorad sends ---
  platform::Result<sentMessageNode> sendDMV3(const platform::Context& ctx, const types::JID& to,
                                             const types::JID& ownID, const std::string& id,
                                             const std::string& plaintext, SendTimings& timings,
                                             const messageNodeAttrs& attrs, const std::string& frankingTag);
  platform::Result<sentMessageNode> sendGroupV3(const platform::Context& ctx, const types::JID& to,
                                                const types::JID& ownID, const std::string& id,
                                                const std::string& plaintext, SendTimings& timings,
                                                const messageNodeAttrs& attrs, const std::string& frankingTag);
  // The "message" node with one "to" child per device that could be
  // encrypted for, and every device the lookup found.
  platform::Result<std::pair<binary::Node, std::vector<types::JID>>> prepareMessageNodeV3(
      const platform::Context& ctx, const std::string& id, const OXMsgTransport::MessageTransport_Payload* payload,
      const OXMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      SendTimings& timings, const messageNodeParams& params);

  // --- The tail both sends share ---
  // Reads the server's answer to a message send into `resp` (its server ID
  // and time); the error code it carries, if any.
  static std::optional<platform::Error> readMessageAnswer(const binary::Node& answer, SendResult& resp);
  // Waits for the answer to the message stanza `data` sent under `id`. After a
  // dropped connection the stanza goes out once more, and its answer is waited
  // for no longer than the send itself. Fills the response and retry timings.
  platform::Result<binary::Node> awaitMessageAnswer(const platform::Context& ctx, const std::string& id,
                                                    const Waiter& waiter, std::chrono::nanoseconds timeout,
                                                    const std::string& data, SendTimings& timings);
  // The end both sends share once the stanza is built: a failed build
  // forgets the waiter; else the answer is awaited and read into `resp`, and
  // a participant-list hash other than the one sent drops the cached members
  // of a group `to` (with `dropUserDevices`, the cached devices of a user `to`).
  std::pair<SendResult, std::optional<platform::Error>> finishSend(const platform::Context& ctx, const types::JID& to,
                                                                   const std::string& id, const Waiter& waiter,
                                                                   platform::Result<sentMessageNode> sent,
                                                                   std::chrono::nanoseconds timeout, SendResult resp,
                                                                   bool dropUserDevices);

  // --- Ombrix-format sends (kolvanic/send_ombrix_*.cpp) ---
  // The steps of SendMessage: the request checked and completed (its ID, its
  // time limit) with the own address; the message's secret and bot metadata;
  // an inline bot's invocation and its "bot" node; the recipient resolved
  // (group members, the LID of a phone-number user) with the address the
  // message goes out from; the record for retries and the kept secret; the
  // routine for the recipient's kind.
  std::optional<platform::Error> checkSendRequest(const types::JID& to, const OXE2E::Message& message,
                                                  const std::vector<SendExtraParams>& extra, SendExtraParams& req,
                                                  types::JID& ownID);
  std::optional<platform::Error> addSendSecrets(const types::JID& to, const SendExtraParams& req,
                                                OXE2E::Message& message);
  std::optional<platform::Error> prepareInlineBot(const platform::Context& ctx, const SendExtraParams& req,
                                                  const OXE2E::Message& message, OXE2E::Message& invocation,
                                                  nodeExtras& extras);
  std::optional<platform::Error> resolveSendTarget(const platform::Context& ctx, const SendExtraParams& req,
                                                   ombrixSendTarget& target, SendTimings& timings);
  platform::Status recordOmbrixSend(const platform::Context& ctx, const ombrixSendTarget& target,
                                    const std::string& id, const OXE2E::Message& msg, bool peer);
  platform::Result<sentMessageNode> sendByRecipientKind(const platform::Context& ctx, const ombrixSendTarget& target,
                                                        const SendExtraParams& req, const OXE2E::Message& msg,
                                                        SendTimings& timings);
  // The "message" node of a one-to-one or group send: the devices of
  // `participants` (hosted ones dropped for groups) each get `plaintext`, the
  // account's own other devices `deviceSentCopy` when given. Gives the node
  // and the device list.
  platform::Result<std::pair<binary::Node, std::vector<types::JID>>> prepareMessageNode(
      const platform::Context& ctx, const types::JID& to, const std::string& id, const OXE2E::Message& message,
      const std::vector<types::JID>& participants, const std::string& plaintext, const std::string* deviceSentCopy,
      SendTimings& timings, const nodeExtras& extras);
  // "device-identity" holding the account's signed device identity.
  binary::Node makeDeviceIdentityNode();
  // One sender-key ciphertext for the group (or status list) and the sender
  // key pairwise to each device; gives the participant-list hash and the frame.
  platform::Result<sentMessageNode> sendGroup(const platform::Context& ctx, const types::JID& ownID,
                                              const types::JID& to, const std::vector<types::JID>& participants,
                                              const std::string& id, const OXE2E::Message& message,
                                              SendTimings& timings, const nodeExtras& extras);
  // Per-device ciphertexts for the peer's and the own devices, with the
  // privacy token (else the CS token); the own token is issued again in the
  // background when due.
  platform::Result<sentMessageNode> sendDM(const platform::Context& ctx, const types::JID& ownID, const types::JID& to,
                                           const std::string& id, const OXE2E::Message& message,
                                           SendTimings& timings, const nodeExtras& extras);
  // The unencrypted channel message; an edit or revoke names the message it changes.
  platform::Result<std::string> sendNewsletter(const platform::Context& ctx, const types::JID& to,
                                               const std::string& id, const OXE2E::Message& message,
                                               const std::string& mediaHandle, SendTimings& timings);

  // --- Peer messages for the account's own devices (kolvanic/peer_send.cpp) ---
  // Encrypts `message` for the one device `to` (a phone number's LID session
  // when one is known) and writes it; gives the bytes written.
  platform::Result<std::string> sendPeerMessage(const platform::Context& ctx, const types::JID& to,
                                                const std::string& id, const OXE2E::Message& message,
                                                SendTimings& timings);
  // The "message" node of a peer message, with its push priority.
  platform::Result<binary::Node> preparePeerMessageNode(const platform::Context& ctx, const types::JID& to,
                                                        const std::string& id, const OXE2E::Message& message,
                                                        SendTimings& timings);

  const std::shared_ptr<store::Device> device_;
  DeviceDirectory& devices_;
  GroupDirectory& groups_;
  StatusBroadcasts& broadcasts_;
  UserLookups& users_;
  PrivacyTokens& tokens_;
  TokenBook& tokenBook_;
  DeviceEncryption& encryption_;
  RetryHandler& retries_;
  const SettingsSource settings_;
  const Steps steps_;
  const util::log::LoggerPtr log_;
  // Held by a send from its ring record to the server's answer.
  std::mutex sendLock_;
};

}  // namespace kolvanic::internal
