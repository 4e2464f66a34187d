// Sent messages kept for retries and the answers to retry receipts: each sent
// message goes into the ring of the last ones (and into the retry store when
// that is on); a device that could not decrypt one asks for it again, and the
// message is encrypted anew for exactly that device (after building a new
// session when needed) and resent. Only a device the message was encrypted
// for is answered. The handler takes the device's store, the ring, the
// per-device encryption and the send steps it uses, not the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "kolvanic/device_encryption.h"
#include "kolvanic/events/events.h"
#include "kolvanic/internal/recent_message_ring.h"
#include "kolvanic/retry.h"
#include "kolvanic/signal/prekeys.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace google::protobuf {
class MessageLite;
}
namespace OXE2E {
class Message;
}
namespace OXMsgApplication {
class MessageApplication;
}

namespace kolvanic::internal {

class RetryHandler {
 public:
  // What the handler reads of the client's options and hooks, at the time it reads them.
  struct Settings {
    bool UseRetryMessageStore = false;
    std::shared_ptr<platform::Clock> Clock;
    PreRetryHook PreRetry;
    MessageForRetryHook MessageForRetry;
  };
  using SettingsSource = std::function<Settings()>;
  using SKDM = DeviceEncryption::SKDM;
  using DSM = DeviceEncryption::DSM;
  // The steps of a resend that belong to the sends and the connection.
  struct Steps {
    // The pre-key bundles of devices, fetched from the server.
    std::function<platform::Result<std::map<types::JID, signal::preKeyResp>>(const platform::Context&,
                                                                              const std::vector<types::JID>&)>
        FetchPreKeys;
    // Moves the sessions kept under a phone-number address to its LID.
    std::function<void(const platform::Context&, const types::JID& pn, const types::JID& lid)> MigrateSessions;
    // The children of a "message" node of the other format around its "enc" node.
    std::function<std::vector<binary::Node>(binary::Node enc, const OXE2E::Message& message,
                                            const binary::AttrMap& attrs, bool includeIdentity)>
        MessageContent;
    // Encodes and sends a node; gives the bytes sent.
    std::function<platform::Result<std::string>(const platform::Context&, const binary::Node&)> Send;
    // The receipt's ack, sent by the returned step (see Answers::Deferred).
    std::function<std::function<void(const bool* handlerFailed)>(const platform::Context&, const binary::Node&)>
        DeferredAck;
  };

  RetryHandler(std::shared_ptr<store::Device> device, RecentMessageRing& ring, DeviceEncryption& encryption,
               SettingsSource settings, Steps steps, util::log::LoggerPtr log)
      : device_(std::move(device)),
        ring_(ring),
        encryption_(encryption),
        settings_(std::move(settings)),
        steps_(std::move(steps)),
        log_(std::move(log)) {}

  // Records a sent message in the ring of the last 256 (and in the retry
  // store when UseRetryMessageStore); a store failure leaves the ring alone.
  platform::Status AddRecentMessage(const platform::Context& ctx, const types::JID& to, const std::string& id,
                                    std::shared_ptr<const OXMsgApplication::MessageApplication> dv);
  platform::Status AddRecentMessage(const platform::Context& ctx, const types::JID& to, const std::string& id,
                                    std::shared_ptr<const OXE2E::Message> ox);
  // Notes the devices a recorded message was encrypted for.
  void SetRecentMessageDevices(const types::JID& to, const std::string& id, std::vector<types::JID> devices);
  // The ring's entry (empty when absent).
  RecentMessage GetRecentMessage(const types::JID& to, const std::string& id);
  // The message a retry receipt asks for: the ring under the chat, then under
  // its alternate address, then the hook or the retry store. None when not found.
  platform::Result<std::optional<RecentMessage>> GetMessageForRetry(const platform::Context& ctx,
                                                                    const events::Receipt& receipt,
                                                                    const std::string& messageID);

  // Answers a retry receipt on the caller's task and acks it; never throws.
  void TryHandleReceipt(const platform::Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  platform::Status HandleReceipt(const platform::Context& ctx, const events::Receipt& receipt,
                                 const binary::Node& node);

 private:
  // Stores `encoded` in the retry store under `format` when it is on, then puts `msg` in the ring.
  platform::Status recordRecentMessage(const platform::Context& ctx, const types::JID& to, const std::string& id,
                                       RecentMessage msg, std::string_view format,
                                       const google::protobuf::MessageLite* encoded);
  // The steps of a resend: the count of retries handled for (asker, message)
  // with this one; the pre-key bundle (the receipt's, else fetched when the
  // session is to be rebuilt, else none); the "enc" node for the asker and
  // whether the device identity must go with it.
  int64_t countIncomingRetry(const types::JID& asker, const std::string& messageID);
  platform::Result<signal::Ref<session_pre_key_bundle>> retryPreKeyBundle(const platform::Context& ctx,
                                                                          const binary::Node& node,
                                                                          const types::JID& asker, int64_t retryCount);
  platform::Result<std::pair<binary::Node, bool>> encryptRetry(const platform::Context& ctx,
                                                               const std::string& encoded, bool otherFormat,
                                                               const SKDM* skdm, const DSM* dsm,
                                                               session_pre_key_bundle* bundle,
                                                               const binary::AttrMap& encAttrs,
                                                               const types::JID& asker);
  // Whether `asker` (or its LID or phone-number alternate) is among the
  // devices the message was encrypted for; false when those are unknown.
  bool isRecipientDevice(const platform::Context& ctx, const RecentMessage& msg, const types::JID& asker);
  // The "enc" node of a resend of the other format for `asker`: a phone
  // number asks under its LID (the session moved there first) when one is
  // known; whether the device identity must go with it.
  platform::Result<std::pair<binary::Node, bool>> encryptOmbrixRetry(const platform::Context& ctx,
                                                                     const std::string& plaintext,
                                                                     const types::JID& asker,
                                                                     session_pre_key_bundle* bundle,
                                                                     const binary::AttrMap& encAttrs);
  // Whether to build a new session with `jid` before a resend, and why.
  std::pair<std::string, bool> shouldRecreateSession(const platform::Context& ctx, int64_t retryCount,
                                                     const types::JID& jid);

  const std::shared_ptr<store::Device> device_;
  RecentMessageRing& ring_;
  DeviceEncryption& encryption_;
  const SettingsSource settings_;
  const Steps steps_;
  const util::log::LoggerPtr log_;
  // When old rows of the retry store were last deleted.
  std::atomic<std::chrono::system_clock::time_point> lastRetryStoreClear_{};
  // Retry receipts handled per (asking device, message ID).
  std::mutex incomingRetryMu_;
  std::map<std::pair<types::JID, std::string>, int64_t> incomingRetries_;  // guarded by incomingRetryMu_
  // When a session with an asking device was last rebuilt for a retry.
  std::mutex sessionRecreateMu_;
  std::map<types::JID, types::Time> sessionRecreateHistory_;  // guarded by sessionRecreateMu_
};

}  // namespace kolvanic::internal
