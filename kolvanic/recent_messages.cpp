// Sent messages kept for retry receipts: a ring of the last 256 in memory,
// keyed by destination and message ID, optionally backed by the key store's
// retry table, and the lookup a retry uses (the chat, its alternate address,
// then the application's hook or the store).
#include "kolvanic/internals.h"
#include "kolvanic/retry_handler.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"

namespace kolvanic {

using types::JID;

// Turns a retry-store row back into a message. The format picks which slot of the result is
// filled: "dv" the first, "ox" the third, with the others left null. A failed parse and an unknown
// format get the same "failed to unmarshal" prefix, so GetMessageForRetry passes the error on as
// it is.
platform::Result<RecentMessage> parseRecentMessage(std::string_view format, std::string_view payload) {
  if (format == "dv") {
    auto msg = std::make_shared<OXMsgApplication::MessageApplication>();
    if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return platform::Fail(platform::Error::Wrap(platform::Error("proto: cannot parse invalid wire-format data"),
                                                  "failed to unmarshal payload in retry store: %w"));
    }
    return RecentMessage{std::move(msg), nullptr, nullptr};
  }
  if (format == "ox") {
    auto msg = std::make_shared<OXE2E::Message>();
    if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return platform::Fail(platform::Error::Wrap(platform::Error("proto: cannot parse invalid wire-format data"),
                                                  "failed to unmarshal payload in retry store: %w"));
    }
    return RecentMessage{nullptr, nullptr, std::move(msg)};
  }
  return platform::Fail(platform::Error::Wrap(platform::Error("unknown format in retry store: " + std::string(format)),
                                              "failed to unmarshal payload in retry store: %w"));
}

platform::Status internal::RetryHandler::AddRecentMessage(const platform::Context& ctx, const JID& to, const std::string& id,
                                          std::shared_ptr<const OXMsgApplication::MessageApplication> dv) {
  // The raw pointer is taken before the move because a moved-from shared_ptr is null and arguments
  // have no fixed order of evaluation. It stays valid during the call, since the RecentMessage
  // passed beside it owns the message.
  const auto* encoded = dv.get();
  return recordRecentMessage(ctx, to, id, RecentMessage{std::move(dv), nullptr, nullptr}, "dv", encoded);
}

platform::Status internal::RetryHandler::AddRecentMessage(const platform::Context& ctx, const JID& to, const std::string& id,
                                          std::shared_ptr<const OXE2E::Message> ox) {
  const auto* encoded = ox.get();
  return recordRecentMessage(ctx, to, id, RecentMessage{nullptr, nullptr, std::move(ox)}, "ox", encoded);
}

// Both AddRecentMessage overloads end here. The store is written before the ring, and a failure to
// encode, write or clear returns before ring_.Add, so the ring holds no message whose recording
// was reported as failed. A null message skips the store but still reaches the ring.
platform::Status internal::RetryHandler::recordRecentMessage(const platform::Context& ctx, const JID& to, const std::string& id,
                                             RecentMessage msg, std::string_view format,
                                             const google::protobuf::MessageLite* encoded) {
  if (settings_().UseRetryMessageStore && encoded) {
    std::string bytes;
    if (!encoded->SerializeToString(&bytes)) {
      return platform::Fail(platform::Error::Wrap(platform::Error("proto: cannot encode"),
                                                  "failed to marshal message for retry store: %w"));
    }
    auto buffer = device_ ? device_->EventBuffer() : nullptr;
    if (buffer) {
      if (auto st = buffer->AddOutgoingEvent(ctx, to, id, std::string(format), bytes); !st) {
        return platform::Fail(platform::Error::Wrap(st.error(), "failed to add message to retry store: %w"));
      }
      const auto now = settings_().Clock->Now();
      // Old rows are cleared as a side effect of recording, and only once more than
      // RetryStoreClearInterval has passed: after a clear at 0 h, a record at 11 h leaves the rows
      // alone and one at 13 h clears them again.
      if (now - lastRetryStoreClear_.load() > RetryStoreClearInterval) {
        if (auto st = buffer->DeleteOldOutgoingEvents(ctx); !st) {
          return platform::Fail(platform::Error::Wrap(st.error(), "failed to clear old messages from retry store: %w"));
        }
        // Set only after a successful delete, so a failed clear is tried again by the next record
        // instead of waiting out the interval.
        lastRetryStoreClear_ = now;
      }
    }
  }
  ring_.Add(to, id, std::move(msg));
  return platform::Ok();
}

// Call this after AddRecentMessage for the same key; a key the ring does not hold gets no entry.
void internal::RetryHandler::SetRecentMessageDevices(const JID& to, const std::string& id, std::vector<JID> devices) {
  ring_.SetDevices(to, id, std::move(devices));
}

RecentMessage internal::RetryHandler::GetRecentMessage(const JID& to, const std::string& id) {
  return ring_.Get(to, id);
}

// There are three outcomes: a message, an empty optional when nothing was found, or an error when
// the address lookup, the store read or the parse fails. Callers have to check the result first
// and then the optional.
platform::Result<std::optional<RecentMessage>> internal::RetryHandler::GetMessageForRetry(const platform::Context& ctx,
                                                                          const events::Receipt& receipt,
                                                                          const std::string& messageID) {
  // A copy, so the store switch and the hook used further down come from the same settings even if
  // the options change during the lookup.
  const auto settings = settings_();
  const JID& chat = receipt.MessageSource.Chat;
  const JID& requester = receipt.MessageSource.Sender;
  if (auto msg = GetRecentMessage(chat, messageID); !msg.IsEmpty()) {
    log_->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", chat.String(), messageID,
                requester.String());
    return std::optional<RecentMessage>(std::move(msg));
  }
  JID alternate;
  auto lids = device_ ? device_->LIDs() : nullptr;
  // Only these two servers have a counterpart address. For any other chat the alternate stays
  // empty and the second ring lookup is skipped.
  if (lids && (chat.Server == types::HiddenUserServer || chat.Server == types::DefaultUserServer)) {
    auto alt = chat.Server == types::HiddenUserServer ? lids->GetPNForLID(ctx, chat) : lids->GetLIDForPN(ctx, chat);
    if (!alt) {
      return platform::Fail(platform::Error::Wrap(alt.error(), "failed to get alternate JID for " + formatLiteral(chat.String()) + ": %w"));
    }
    // May still be empty when no pair is known, which counts as having no alternate and is not an
    // error.
    alternate = *alt;
  }
  if (!alternate.IsEmpty()) {
    if (auto msg = GetRecentMessage(alternate, messageID); !msg.IsEmpty()) {
      log_->Debugf("Found message in local cache with alternate chat JID {} to accept retry receipt for {}/{} from {}",
                  alternate.String(), chat.String(), messageID, requester.String());
      return std::optional<RecentMessage>(std::move(msg));
    }
  }
  // The hook and the store exclude each other: with the store on, the hook is not asked even if
  // the store has no row. An unset hook, or one that returns an empty message, ends as "none".
  if (!settings.UseRetryMessageStore) {
    auto hooked = settings.MessageForRetry ? settings.MessageForRetry(requester, chat, messageID) : std::nullopt;
    if (hooked && !hooked->IsEmpty()) {
      log_->Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}", chat.String(),
                  messageID, requester.String());
      return hooked;
    }
    return std::optional<RecentMessage>{};
  }
  auto buffer = device_ ? device_->EventBuffer() : nullptr;
  if (!buffer) return std::optional<RecentMessage>{};
  // The store gets both addresses because the row is keyed by the one used when sending. A failed
  // read, including a row reported as missing, becomes an error here, unlike a miss on the hook
  // path.
  auto row = buffer->GetOutgoingEvent(ctx, chat, alternate, messageID);
  if (!row) return platform::Fail(platform::Error::Wrap(row.error(), "failed to get message from retry store: %w"));
  auto msg = parseRecentMessage(row->first, row->second);
  if (!msg) return platform::Fail(msg.error());
  return std::optional<RecentMessage>(std::move(*msg));
}

}  // namespace kolvanic
