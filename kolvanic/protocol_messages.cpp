// Messages of the format without a Zedadorad configuration: what a decrypted
// message carries for the client itself before it is delivered as a Message
// event, and the receipts that acknowledge protocol messages (see
// kolvanic/protocol_messages.h).
#include "kolvanic/protocol_messages.h"

#include <fmt/ranges.h>

#include "kolvanic/internals.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxLidMigrationSyncPayload/OXLidMigrationSyncPayload.pb.h"
#include "kolvanic/proto/oxWeb/OXWeb.pb.h"
#include "platform/log/context_logger.h"

namespace kolvanic {

using binary::Node;
using types::JID;
namespace plog = platform::log;

// The client's own parts are handled first, so the message secret and sender key have been
// processed before an event handler sees the message. The two steps report in opposite senses:
// false from ProcessProtocolParts ends the work without an event, while true from Dispatch means a
// handler failed. A false result here therefore covers both a delivered message and one that was
// held back.
bool internal::ProtocolMessages::HandleDecryptedMessage(const platform::Context& ctx, const types::MessageInfo& info,
                                                        std::shared_ptr<const OXE2E::Message> message,
                                                        int64_t retryCount) {
  if (!ProcessProtocolParts(ctx, info, *message)) return false;
  events::Message ev;
  ev.Info = info;
  // The pointer is moved only now, because the call above still reads the message through it.
  ev.RawMessage = std::move(message);
  ev.RetryCount = retryCount;
  return steps_.Dispatch(ev.UnwrapRaw());
}

bool internal::ProtocolMessages::ProcessProtocolParts(const platform::Context& ctx, const types::MessageInfo& info,
                                                      const OXE2E::Message& message) {
  // This gets the outer message, while everything below works on the unwrapped record.
  StoreMessageSecret(ctx, info, message);
  // A device-sent wrapper is looked through, so a sender key or protocol message inside it is
  // handled like one at the top level. Without a wrapper the getters yield defaults and the
  // message itself is used.
  const OXE2E::Message& record =
      message.devicesentmessage().has_message() ? message.devicesentmessage().message() : message;
  if (record.has_senderkeydistributionmessage()) {
    if (info.IsGroup) {
      JID sender = info.Sender;
      // When the sender has a default-server address and the alternative is a hidden-server one,
      // the key is handed over under the alternative. Any other combination keeps info.Sender.
      if (sender.Server == types::DefaultUserServer && info.SenderAlt.Server == types::HiddenUserServer) {
        sender = info.SenderAlt;
      }
      decryptor_.HandleSenderKeyDistributionMessage(
          ctx, info.Chat, sender, record.senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
    } else {
      log_->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender.String());
    }
  }
  if (record.has_protocolmessage()) return HandleProtocolMessage(ctx, info, record);
  return true;
}

bool internal::ProtocolMessages::HandleProtocolMessage(const platform::Context& ctx, const types::MessageInfo& info,
                                                       const OXE2E::Message& message) {
  // Only the account's own protocol messages are acted on. Those of others return true, so they
  // are still delivered as events but cannot change keys, mappings or history here.
  if (!info.IsFromMe) return true;
  const OXE2E::ProtocolMessage& protoMsg = message.protocolmessage();
  bool ok = true;
  // The task may run after this call has returned, so it holds copies of the context, ID and type.
  // A failed receipt is only logged and does not affect the result.
  auto receipt = [this, ctx, id = info.ID](std::string type) {
    steps_.Go("protocol message receipt", [this, ctx, id, type = std::move(type)] {
      if (auto st = SendProtocolMessageReceipt(ctx, id, type); !st) {
        log_->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, st.error().Text());
      }
    });
  };

  if (protoMsg.has_historysyncnotification()) {
    // Read once, so that the download and receipt decisions below rest on the same settings.
    const auto o = settings_();
    if (!o.ManualHistorySyncDownload) {
      // Waits while the queue is full: the message task is held up until
      // the loop takes one.
      history_.Enqueue(
          ctx, std::make_shared<const OXE2E::HistorySyncNotification>(protoMsg.historysyncnotification()), info.ID);
    }
    // With automatic download the receipt always goes out. With manual download it goes out unless
    // DisableManualHistorySyncReceipt is set too; that option has no effect alone.
    if (!(o.ManualHistorySyncDownload && o.DisableManualHistorySyncReceipt)) receipt("hist_sync");
  }

  if (protoMsg.has_lidmigrationmappingsyncmessage()) {
    storeLIDSyncMessage(ctx, protoMsg.lidmigrationmappingsyncmessage().encodedmappingpayload());
  }

  // Responses count only when they come from device 0. Both request types handled here can turn ok
  // to false, which keeps the message from being delivered; other types leave it true.
  if (info.Sender.Device == 0 && protoMsg.has_peerdataoperationrequestresponsemessage()) {
    const auto& response = protoMsg.peerdataoperationrequestresponsemessage();
    switch (response.peerdataoperationrequesttype()) {
      case OXE2E::PLACEHOLDER_MESSAGE_RESEND:
        ok = handlePlaceholderResendResponse(response);
        break;
      case OXE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        ok = appState_.HandleRecovery(ctx, response.stanzaid(), response.peerdataoperationresult());
        break;
      default:
        break;
    }
  }

  if (protoMsg.has_appstatesynckeyshare()) {
    // The share is copied because protoMsg refers into the message, which may be gone by the time
    // the task runs.
    auto share = std::make_shared<const OXE2E::AppStateSyncKeyShare>(protoMsg.appstatesynckeyshare());
    // The handling outlives the message's context but keeps its logger.
    const auto logger = platform::log::LoggerFrom(ctx);
    platform::Context detached = logger ? platform::log::WithLogger(platform::Background(), *logger) : platform::Background();
    steps_.Go("app state key share", [this, detached = std::move(detached), share = std::move(share)] {
      appState_.HandleKeyShare(detached, *share);
    });
  }

  // This does not depend on ok, and it comes on top of an earlier receipt: a peer message with a
  // history-sync notification can cause both "hist_sync" and "peer_msg".
  if (info.Category == "peer") receipt("peer_msg");
  return ok;
}

platform::Status internal::ProtocolMessages::SendProtocolMessageReceipt(const platform::Context& ctx,
                                                                       const std::string& id,
                                                                       const std::string& receiptType) {
  if (id.empty()) return platform::Ok();
  const JID own = device_ ? device_->GetJID().ToNonAD() : JID{};
  // The bytes that Send returns are of no use here; only its error is passed on.
  auto sent = steps_.Send(ctx, Node{"receipt", {{"id", id}, {"type", receiptType}, {"to", own}}, {}});
  if (!sent) return platform::Fail(sent.error());
  return platform::Ok();
}

// Turns each returned record into a Message event. Items that are missing, unreadable or rejected
// by ParseWebMessage are logged and skipped without changing the result, so only a failing handler
// makes it false.
bool internal::ProtocolMessages::handlePlaceholderResendResponse(
    const OXE2E::PeerDataOperationRequestResponseMessage& response) {
  const std::string& requestID = response.stanzaid();
  log_->Debugf("Handling response to placeholder resend request {} with {} items", requestID,
              response.peerdataoperationresult_size());
  bool ok = true;
  int number = 0;
  for (const auto& item : response.peerdataoperationresult()) {
    // Counted before the checks, so the logged number is the item's position from 1: if the first
    // item is skipped, the next is still #2.
    ++number;
    if (!item.has_placeholdermessageresendresponse()) {
      log_->Warnf("Missing response in item #{} of response to {}", number, requestID);
      continue;
    }
    auto webMsg = std::make_shared<OXWeb::WebMessageInfo>();
    if (!webMsg->ParseFromString(item.placeholdermessageresendresponse().webmessageinfobytes())) {
      log_->Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}", number, requestID,
                  "invalid encoding");
      continue;
    }
    // The empty chat makes ParseWebMessage take the chat from the record itself.
    auto ev = ParseWebMessage(JID{}, std::move(webMsg));
    if (!ev) {
      log_->Warnf("Failed to parse web message info in item #{} of response to {}: {}", number, requestID,
                  ev.error().Text());
      continue;
    }
    // Set before dispatch, so handlers can match the event to the request it answers.
    ev->UnavailableRequestID = requestID;
    // True means a handler failed. The loop goes on regardless, so one failure does not hold back
    // the remaining messages.
    if (steps_.Dispatch(*ev)) ok = false;
  }
  return ok;
}

void internal::ProtocolMessages::storeLIDSyncMessage(const platform::Context& ctx, std::string_view payload) {
  const plog::Logger log = ContextLog(ctx);
  OXLidMigrationSyncPayload::LIDMigrationMappingSyncPayload parsed;
  if (!parsed.ParseFromString(std::string(payload))) {
    log.Error("Failed to unmarshal LID migration mapping sync payload");
    return;
  }
  // Held over both the change and the save, so that other holders of this lock do not see or write
  // the record in between.
  auto recordLock = history_.LockDeviceRecord();
  // The first non-zero time is kept: once one is set, later sync messages leave it alone, and a
  // payload without a time changes nothing.
  if (device_->LIDMigrationTimestamp == 0 && parsed.chatdbmigrationtimestamp() != 0) {
    device_->LIDMigrationTimestamp = static_cast<int64_t>(parsed.chatdbmigrationtimestamp());
    const auto field = plog::Int("lid_migration_timestamp", device_->LIDMigrationTimestamp);
    if (auto st = device_->Save(ctx); !st) {
      log.Error("Failed to save chat DB LID migration timestamp", {field, plog::Err(st.error())});
    } else {
      log.Debug("Saved chat DB LID migration timestamp", {field});
    }
  }
  // Released early, as storing the mappings below does not touch this record and need not hold up
  // others.
  recordLock.unlock();
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(static_cast<size_t>(parsed.pntolidmappings_size()));
  for (const auto& m : parsed.pntolidmappings()) {
    // The LID goes first and the phone number second, each as a decimal user part on its own
    // server; a pn of 15550001 becomes the user "15550001". Swapping them would reverse the
    // mapping.
    pairs.push_back({JID{std::to_string(m.assignedlid()), 0, 0, 0, std::string(types::HiddenUserServer)},
                     JID{std::to_string(m.pn()), 0, 0, 0, std::string(types::DefaultUserServer)}});
  }
  const auto count = plog::Int("pair_count", static_cast<int64_t>(pairs.size()));
  auto lids = device_->LIDs();
  // A missing LID store is turned into an error status, so it is logged the same way as a failed
  // write.
  platform::Status st =
      lids ? lids->PutManyLIDMappings(ctx, pairs) : platform::Status(platform::Fail("no LID store"));
  if (!st) {
    log.Error("Failed to store phone number to LID mappings from sync message", {count, plog::Err(st.error())});
  } else {
    log.Debug("Stored PN-LID mappings from sync message", {count});
  }
}

}  // namespace kolvanic
