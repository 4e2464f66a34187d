// The encrypted transport's client: one per device. It holds its device, its
// loggers, the event handlers through which everything the transport learns
// reaches its user, and the connection: dialling with the handshake,
// disconnecting, reconnecting by itself with a linear back-off, the
// per-connection handler queue that runs node handlers one at a time in
// arrival order, the keep-alive, info queries with their resend after a
// reconnect, and the handlers of the server's connection nodes.
//
// This is the public face of the client: every operation forwards to the
// one internal::ClientImpl it owns (kolvanic/internal/client_impl.h), where
// the feature code and its state live.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/client_options.h"
#include "kolvanic/handshake.h"
#include "kolvanic/internal/event_dispatcher.h"
#include "kolvanic/media.h"
#include "kolvanic/pairing_state.h"
#include "kolvanic/proto/bastion/bastion.h"
#include "kolvanic/retry.h"
#include "kolvanic/send.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace OXE2E {
class Message;
}

namespace kolvanic {

namespace store {
class Device;
}
namespace internal {
class ClientImpl;
}

class Client {
 public:
  // --- Making: the settings once, the hooks before Connect ---
  using Options = ClientOptions;
  // The logger defaults to one that discards everything. A failing secure
  // random source is a bug and throws.
  static std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, util::log::LoggerPtr log = nullptr,
                                           Options options = {});
  // A copy of the settings the client was made with.
  Options options() const;
  // Hooks, each set before Connect.
  // The login payload of the handshake; without it the device's own.
  void SetClientPayload(PayloadSource source);
  // Renews the Zedadorad crypto auth token.
  void SetRefreshCAT(std::function<platform::Status(const platform::Context&)> refresh);
  // Asked after each failed reconnect; false stops reconnecting.
  void SetAutoReconnectHook(std::function<bool(const platform::Error&)> hook);
  void SetPreRetryCallback(PreRetryHook hook);
  void SetGetMessageForRetry(MessageForRetryHook hook);
  void SetPrePairCallback(PrePairHook hook);
  // The HTTP client of media transfers (a plain HTTPS client by default).
  void SetMediaHTTP(MediaHTTPClient client);
  // Registers a handler that always counts as handled; gives its ID (one
  // counter for the whole process, from 1).
  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  // Wraps each batch of received messages handled together (see EventBatchWrapper).
  void SetEventBatchWrapper(EventBatchWrapper wrapper);

  // --- Connecting ---
  // ConnectContext with BackgroundEventCtx.
  platform::Status Connect();
  // Dials, runs the handshake and starts the connection's tasks. With both
  // auto-reconnect flags set, a retryable failure returns no error and the
  // client reconnects in the background.
  platform::Status ConnectContext(const platform::Context& ctx);
  // Explicit disconnect: no event, no reconnect.
  void Disconnect();
  // True once the client is connected and logged in within `timeout`; false
  // on time-out or when a disconnect is expected meanwhile.
  bool WaitForConnection(std::chrono::nanoseconds timeout);
  bool IsConnected() const;
  bool IsLoggedIn() const;

  // --- Sending ---
  // Sends an Ombrix-format message to a user, group, status list, channel,
  // bot or (Peer) the account's own devices and waits for the server's
  // answer. The caller's message gets the secret and bot metadata the send
  // adds. Sends of one client run one at a time; the result is filled also
  // when the server answered with an error code.
  std::pair<SendResult, std::optional<platform::Error>> SendMessage(const platform::Context& ctx, types::JID to,
                                                                    OXE2E::Message& message,
                                                                    const std::vector<SendExtraParams>& extra = {});
  // Encrypts `message` for every device of the chat's users and of the own
  // account, sends it and waits for the server's answer. `metadata` (may be
  // null) gets a fresh franking key. Sends of one client run one at a time.
  // The result is filled also when the server answered with an error code.
  std::pair<SendResult, std::optional<platform::Error>> SendDVMessage(
      const platform::Context& ctx, const types::JID& to, const proto::bastion::RealMessageApplicationSub& message,
      OXMsgApplication::MessageApplication_Metadata* metadata, const std::vector<SendExtraParams>& extra = {});
  // Sends `message` to the account's own devices (the primary one first of
  // all) and waits for the server's answer. In Zedadorad mode the own
  // address is not one a message can go to, and this fails.
  std::pair<SendResult, std::optional<platform::Error>> SendPeerMessage(const platform::Context& ctx,
                                                                        const OXE2E::Message& message);
  // A fresh ID for an outgoing message: decimal in Zedadorad mode, else "3EB0" and 18 hex digits.
  std::string GenerateMessageID();
  // Sends a read receipt for `messageIDs` of `chat` ("read" unless a type is
  // given; "read-self" in channels and with read receipts off). `sender` is
  // the messages' sender in a group. More than one type is a bug and throws.
  platform::Status MarkRead(const platform::Context& ctx, const std::vector<std::string>& messageIDs,
                            types::Time timestamp, const types::JID& chat, const types::JID& sender,
                            std::initializer_list<types::ReceiptType> receiptTypes = {});
  // Announces the account as "available" or "unavailable" and switches the
  // kind of delivery receipts. Outside Zedadorad mode the push name is sent
  // and needed.
  platform::Status SendPresence(const platform::Context& ctx, std::string_view state);
  // Asks for a contact's presence updates, with the contact's privacy token when one is stored.
  platform::Status SubscribePresence(const platform::Context& ctx, const types::JID& jid);
  // Sends the typing state ("composing" or "paused") to a chat; `media` only with "composing".
  platform::Status SendChatPresence(const platform::Context& ctx, const types::JID& jid, std::string_view state,
                                    std::string_view media);
  // Tells the server whether this client is passive.
  platform::Status SetPassive(const platform::Context& ctx, bool passive);

  // --- Media ---
  // Downloads, checks and decrypts an attachment. A record without encrypted
  // hash or media key is refused.
  platform::Result<std::string> Download(const platform::Context& ctx, const DownloadableMessage& message);
  // Encrypts the file with a fresh media key and posts it to a media host.
  platform::Result<UploadResponse> Upload(const platform::Context& ctx, std::string_view plaintext,
                                          const MediaType& mediaType);
  // Removes an uploaded file from the first media host; nothing for an empty path.
  platform::Status DeleteMedia(const platform::Context& ctx, const MediaType& mediaType, std::string_view directPath,
                               std::string_view handle, std::string_view encFileHash);

  // --- Lookups and account state ---
  // A "full" usync lookup of users: verified business name, status text,
  // picture ID, devices and LID. The LID pairs learnt are stored in one call
  // and business names updated; only the query can fail.
  platform::Result<std::map<types::JID, types::UserInfo>> GetUserInfo(const platform::Context& ctx,
                                                                    const std::vector<types::JID>& users);
  // The device addresses of `users`: cached lists, bots as they are, then
  // the usync answer, then the "dvid:devices" answers (15 users a query).
  platform::Result<std::vector<types::JID>> GetUserDevices(const platform::Context& ctx,
                                                           const std::vector<types::JID>& users);
  // A copy of the settings; empty in Zedadorad mode and when they cannot be fetched.
  types::PrivacySettings GetPrivacySettings(const platform::Context& ctx);
  // The account's status privacy lists, the one in use first; the default
  // "contacts" list when the server keeps none.
  platform::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const platform::Context& ctx);
  // Brings one collection up to date, then hands the events it made to the
  // handlers; the events of the steps stored before a failure are handed on too.
  platform::Status FetchAppState(const platform::Context& ctx, const std::string& name, bool fullSync,
                                 bool onlyIfNotSynced);

  // --- The device, the logger and the context of background work ---
  const std::shared_ptr<store::Device> Store;
  const util::log::LoggerPtr Log;
  // The context of background work and of Connect; ends when the client goes away.
  const platform::Context BackgroundEventCtx;
  ~Client();

 private:
  friend class ClientTestPeer;

  explicit Client(std::unique_ptr<internal::ClientImpl> impl);

  const std::unique_ptr<internal::ClientImpl> impl_;
};

}  // namespace kolvanic
