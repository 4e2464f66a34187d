// Incoming retry receipts: a device that could not decrypt one of this
// account's messages asks for it again; the message is encrypted anew for
// exactly that device (after building a new session when needed) and resent.
// Only a device the message was encrypted for is answered.
#include <signal/group_session_builder.h>
#include <signal/protocol.h>

#include <exception>
#include <tuple>

#include "kolvanic/errors.h"
#include "kolvanic/internals.h"
#include "kolvanic/message_attrs.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/retry_handler.h"
#include "kolvanic/send.h"
#include "kolvanic/signal/errors.h"
#include "kolvanic/signal/prekeys.h"
#include "kolvanic/signal/store.h"
#include "platform/base/stack.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Result;
using types::JID;
using Transport = OXMsgTransport::MessageTransport;
using SKDM = OXMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
using DSM = OXMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage;

namespace {

// Whether two addresses name the same device of the same user on the same server.
bool SameDevice(const JID& a, const JID& b) { return a.User == b.User && a.Device == b.Device && a.Server == b.Server; }

// What a resend carries: the message of the other format (on a copy with
// the extra parts: the found message is shared with the ring and with other
// retries), or beside the Zedadorad message a group's sender key or, for the
// account's own devices, the chat it went to.
struct RetryParts {
  // Set for the other format and null for a Zedadorad message. The rest of the handling picks the
  // format by this pointer alone, so it must stay null when the found message has only `dv`.
  std::shared_ptr<const OXE2E::Message> ox;
  // Used only when `ox` is null. With `ox` set, the sender key or the chat is written into the
  // message itself, and both this field and `dsm` stay empty.
  std::optional<SKDM> skdm;
  std::optional<DSM> dsm;
};

// Builds what goes with the resend. The group case is tested first, so an own device asking for a
// group message gets the sender key and not the device-sent wrapping. For a direct chat with
// someone else, nothing is added and the found message is passed on as it is.
RetryParts retryParts(const platform::Context& ctx, const std::shared_ptr<store::Device>& device,
                      const util::log::LoggerPtr& log, const events::Receipt& receipt, const std::string& messageID,
                      const RecentMessage& msg) {
  const JID& chat = receipt.MessageSource.Chat;
  RetryParts parts{msg.ox, std::nullopt, std::nullopt};
  // A reference to the field, so each assignment to `ox` below replaces what is returned in
  // `parts`. `msg.ox` keeps pointing at the shared message.
  auto& ox = parts.ox;
  if (chat.Server == types::GroupServer) {
    // Group messages of the other format are encrypted under the own LID's sender key.
    JID own = device ? device->ID().value_or(JID{}) : JID{};
    if (ox) own = device ? device->LID() : JID{};
    auto dist = senderKeyDistribution(ctx, device, chat.String(), own.SignalAddress());
    if (!dist) {
      // A missing sender key does not stop the resend: the asker still gets the message, just
      // without the key beside it.
      log->Warnf("Failed to create sender key distribution message to include in retry of {} in {} to {}: {}",
                 messageID, chat.String(), receipt.MessageSource.Sender.String(), dist.error().Text());
    } else if (ox) {
      auto copy = std::make_shared<OXE2E::Message>(*ox);
      copy->mutable_senderkeydistributionmessage()->set_groupid(chat.String());
      copy->mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(std::move(*dist));
      ox = std::move(copy);
    } else {
      parts.skdm.emplace();
      parts.skdm->set_groupid(chat.String());
      parts.skdm->set_axolotlsenderkeydistributionmessage(std::move(*dist));
    }
  } else if (receipt.MessageSource.IsFromMe) {
    if (ox) {
      // The original becomes the inner message of a fresh wrapper that names the chat. It is
      // copied in before `ox` is reassigned, since `ox` is what the copy reads from.
      auto wrapped = std::make_shared<OXE2E::Message>();
      wrapped->mutable_devicesentmessage()->set_destinationjid(chat.String());
      *wrapped->mutable_devicesentmessage()->mutable_message() = *ox;
      ox = std::move(wrapped);
    } else {
      parts.dsm.emplace();
      parts.dsm->set_destinationjid(chat.String());
    }
  }
  return parts;
}

// The consumer message inside a Zedadorad message; none for other content.
Result<std::shared_ptr<const OXConsumerApplication::ConsumerApplication>> retryConsumerMessage(
    const RecentMessage& msg) {
  // A null pointer is a normal result here, not a failure. It covers messages of the other format,
  // where `dv` is null, and Zedadorad payloads that hold no consumer message. The caller then
  // keeps its default node type.
  if (!msg.dv || !msg.dv->has_payload() || !msg.dv->payload().has_subprotocol() ||
      !msg.dv->payload().subprotocol().has_consumermessage()) {
    return std::shared_ptr<const OXConsumerApplication::ConsumerApplication>();
  }
  auto decoded = proto::bastionutil::Unmarshal<OXConsumerApplication::ConsumerApplication>(
      &msg.dv->payload().subprotocol().consumermessage(), 1);
  if (!decoded) return Fail(Error::Wrap(decoded.error(), "failed to decode consumer message for retry: %w"));
  return std::make_shared<const OXConsumerApplication::ConsumerApplication>(std::move(*decoded));
}

// The bytes a resend encrypts and, for a Zedadorad message, its franking tag.
Result<std::pair<std::string, std::string>> encodeRetry(const RetryParts& parts, const RecentMessage& msg) {
  std::string encoded;
  // When `parts.ox` is null, `msg.dv` must be set, as it is dereferenced below. The second string
  // is the franking tag, left empty for the other format, whose node has no franking child.
  if (parts.ox) {
    if (!parts.ox->SerializeToString(&encoded)) {
      return Fail(Error::Wrap(Error("protobuf encoding failed"), "failed to marshal message: %w"));
    }
    return std::pair{std::move(encoded), std::string()};
  }
  if (!msg.dv->SerializeToString(&encoded)) {
    return Fail(Error::Wrap(Error("proto: cannot encode"), "failed to marshal consumer message: %w"));
  }
  // The tag is computed over the very string that is returned for encryption. Serializing the
  // message a second time for either use could give different bytes, and the tag would then no
  // longer match the payload.
  std::string frankingTag = platform::crypto::HmacSha256(msg.dv->metadata().frankingkey(), encoded);
  return std::pair{std::move(encoded), std::move(frankingTag)};
}

// The "message" node's attributes of a resend: the original's type, ID and
// time, addressed back to the asker with the receipt's routing attributes.
binary::AttrMap retryMessageAttrs(const Node& receiptNode, const JID& chat, const std::string& nodeType,
                                  const std::string& messageID, types::Time timestamp) {
  // The time comes from the receipt's "retry" child, not from the receipt node. A receipt with
  // t=1700000200 around a child with t=1700000100 gives a resend with t=1700000100.
  binary::AttrMap attrs{
      {"type", nodeType},
      {"id", messageID},
      {"t", int64_t{std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count()}},
  };
  // For a group receipt "from" is the group and "participant" is the asking device, so the resend
  // goes to the group address with the participant naming the one device. In a direct chat "from"
  // is itself the asking device, and `device_fanout=false` is added.
  if (auto it = receiptNode.Attrs.find("from"); it != receiptNode.Attrs.end()) attrs["to"] = it->second;
  if (chat.Server != types::GroupServer) attrs["device_fanout"] = false;
  for (const char* name : {"participant", "recipient", "edit"}) {
    if (auto it = receiptNode.Attrs.find(name); it != receiptNode.Attrs.end()) attrs[name] = it->second;
  }
  return attrs;
}

}  // namespace

// Handles the receipt between creating the ack step and running it. The ack runs once after a
// success, an error or an exception alike, because nothing that HandleReceipt throws leaves the
// try block.
void internal::RetryHandler::TryHandleReceipt(const platform::Context& ctx, const events::Receipt& receipt, const Node& node) {
  auto ack = steps_.DeferredAck(ctx, node);
  bool cutOff = false;
  std::optional<std::string> panicked;
  try {
    auto handled = HandleReceipt(ctx, receipt, node);
    if (!handled) {
      const Error& err = handled.error();
      log_->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.MessageSource.Chat.String(),
                  receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs.front(),
                  receipt.MessageSource.Sender.String(), err.Text());
      // Only cancellation and a lost connection mark the ack as failed. Other errors, such as a
      // message that was not found, and exceptions are logged while `cutOff` stays false.
      cutOff = platform::Is(err, platform::ErrCanceled) || platform::Is(err, ErrNotConnected);
    }
  } catch (const std::exception& e) {
    panicked = e.what();
  } catch (...) {
    panicked = "unknown exception";
  }
  ack(&cutOff);
  if (panicked) log_->Errorf("Retry receipt handler panicked: {}\n{}", *panicked, platform::CurrentStack());
}

bool internal::RetryHandler::isRecipientDevice(const platform::Context& ctx, const RecentMessage& msg, const JID& asker) {
  // No recorded device list means the recipients are unknown, and the answer is then no. A message
  // found without its devices is therefore not resent to anyone.
  if (!msg.Devices) return false;
  JID alternate;
  auto lids = device_ ? device_->LIDs() : nullptr;
  // The same device may be recorded under its phone number but ask under its LID, or the other way
  // round. The lookup is by user, without the device, so the device number is put back afterwards:
  // device 1 of a phone number is compared as device 1 of the matching LID. If the lookup fails or
  // finds nothing, `alternate` stays empty and only the direct comparison counts.
  if (lids && (asker.Server == types::HiddenUserServer || asker.Server == types::DefaultUserServer)) {
    auto alt = asker.Server == types::HiddenUserServer ? lids->GetPNForLID(ctx, asker.ToNonAD())
                                                       : lids->GetLIDForPN(ctx, asker.ToNonAD());
    if (alt && !alt->IsEmpty()) {
      alternate = *alt;
      alternate.Device = asker.Device;
    }
  }
  for (const JID& device : *msg.Devices) {
    if (SameDevice(device, asker) || (!alternate.IsEmpty() && SameDevice(device, alternate))) return true;
  }
  return false;
}

// Adds and reads under one lock, so receipts handled at the same time get different counts. A new
// pair starts from zero, which makes the first call return 1.
int64_t internal::RetryHandler::countIncomingRetry(const JID& asker, const std::string& messageID) {
  std::lock_guard lock(incomingRetryMu_);
  return ++incomingRetries_[{asker, messageID}];
}

// Ends in one of three ways: a bundle, a failure, or an empty Ref without an error. The empty Ref
// tells the encryption to go on with the session already held.
platform::Result<signal::Ref<session_pre_key_bundle>> internal::RetryHandler::retryPreKeyBundle(const platform::Context& ctx,
                                                                               const Node& node, const JID& asker,
                                                                               int64_t retryCount) {
  // Keys in the receipt settle the matter: the session is not checked, the recreation history is
  // not touched and nothing is fetched. If they cannot be read, the retry fails here and does not
  // fall back to a fetch.
  if (node.GetOptionalChildByTag("keys").second) {
    auto fromReceipt = signal::nodeToPreKeyBundle(asker.Device, node);
    if (!fromReceipt) {
      return Fail(Error::Wrap(fromReceipt.error(), "failed to read prekey bundle in retry receipt: %w"));
    }
    return std::move(*fromReceipt);
  }
  auto [reason, recreate] = shouldRecreateSession(ctx, retryCount, asker);
  if (!recreate) return signal::Ref<session_pre_key_bundle>();
  log_->Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}", asker.String(),
              reason);
  auto fetched = steps_.FetchPreKeys(ctx, {asker});
  if (!fetched) return Fail(fetched.error());
  auto it = fetched->find(asker);
  // The server may report an error for this one device even though the fetch as a whole succeeded.
  // That error is returned before the check for an absent bundle, so the more exact cause reaches
  // the log.
  if (it != fetched->end() && it->second.err) return Fail(Error::Wrap(*it->second.err, "failed to fetch prekeys: %w"));
  if (it == fetched->end() || !it->second.bundle) {
    return Fail("didn't get prekey bundle for " + formatLiteral(asker.String()) +
                " (response size: " + std::to_string(fetched->size()) + ")");
  }
  return it->second.bundle;
}

platform::Result<std::pair<Node, bool>> internal::RetryHandler::encryptRetry(const platform::Context& ctx, const std::string& encoded,
                                                            bool otherFormat, const SKDM* skdm, const DSM* dsm,
                                                            session_pre_key_bundle* bundle,
                                                            const binary::AttrMap& encAttrs, const JID& asker) {
  if (otherFormat) {
    auto encrypted = encryptOmbrixRetry(ctx, encoded, asker, bundle, encAttrs);
    if (!encrypted) return Fail(Error::Wrap(encrypted.error(), "failed to encrypt message for retry: %w"));
    return std::move(*encrypted);
  }
  // The serialized message is carried as opaque bytes inside the payload, while the sender key or
  // device-sent part goes to the encryption separately. The `false` returned at the end means no
  // device identity is asked for in this format.
  Transport::Payload payload;
  payload.mutable_applicationpayload()->set_payload(encoded);
  payload.mutable_applicationpayload()->set_version(2);
  payload.set_futureproof(OXCommon::PLACEHOLDER);
  auto encrypted = encryption_.ForDeviceV3(ctx, &payload, skdm, dsm, bundle, encAttrs, asker);
  if (!encrypted) return Fail(Error::Wrap(encrypted.error(), "failed to encrypt message for retry: %w"));
  return std::pair{std::move(*encrypted), false};
}

platform::Status internal::RetryHandler::HandleReceipt(const platform::Context& ctx, const events::Receipt& receipt,
                                            const Node& node) {
  // One snapshot of the settings serves this call. The session check further down reads them again
  // for the clock.
  const auto settings = settings_();
  auto [retryChild, found] = node.GetOptionalChildByTag("retry");
  if (!found) return Fail(ElementMissingError("retry", "retry receipt"));
  auto ag = retryChild.AttrGetter();
  const std::string messageID = ag.String("id");
  const types::Time timestamp = ag.UnixTime("t");
  const int64_t retryCount = ag.Int("count");
  // Checked once after the three reads, before any of the values is used. A missing or malformed
  // attribute ends the handling here, before any lookup or count.
  if (!ag.OK()) return Fail(*ag.Error());

  const JID& chat = receipt.MessageSource.Chat;
  const JID& asker = receipt.MessageSource.Sender;
  auto lookup = GetMessageForRetry(ctx, receipt, messageID);
  if (!lookup) return Fail(lookup.error());
  if (!*lookup || (*lookup)->IsEmpty()) return Fail("couldn't find message " + formatLiteral(messageID));
  // Refers into `lookup`, which must therefore stay alive and unchanged until the end of the
  // function.
  const RecentMessage& msg = **lookup;

  // Only a device the message went to may have it again; anyone else asking
  // would get this account's message encrypted for a device of their own.
  if (!isRecipientDevice(ctx, msg, asker)) {
    log_->Warnf("Ignoring retry receipt for {}/{} from {}: the message was not sent to that device", chat.String(),
               messageID, asker.String());
    return platform::Ok();
  }
  auto consumer = retryConsumerMessage(msg);
  if (!consumer) return Fail(consumer.error());

  // Counts what this side has handled, whatever "count" the asker claims. It comes after the
  // recipient check, so strangers add no entries, and before the hook, so a cancelled or failed
  // resend uses up a try too. With a limit of 10, calls one to nine pass and the tenth is the
  // first one dropped.
  if (const int64_t handled = countIncomingRetry(asker, messageID); handled >= IncomingRetryLimit) {
    log_->Warnf("Dropping retry request from {} for {}: internal retry counter is {}", asker.String(), messageID,
               handled);
    return platform::Ok();
  }

  const RetryParts parts = retryParts(ctx, device_, log_, receipt, messageID, msg);
  const auto& ox = parts.ox;
  // The hook sees the message with its extra parts already added, and a null pointer for a
  // Zedadorad message. Returning false ends the handling as a success, before any pre-keys are
  // fetched or anything is encrypted.
  if (settings.PreRetry && !settings.PreRetry(receipt, messageID, retryCount, ox)) {
    log_->Debugf("Cancelled retry receipt in PreRetryCallback");
    return platform::Ok();
  }
  // Encoding comes before the bundle, so a message that cannot be serialized costs no request to
  // the server and leaves the recreation history alone.
  auto encoded = encodeRetry(parts, msg);
  if (!encoded) return Fail(encoded.error());
  auto bundle = retryPreKeyBundle(ctx, node, asker, retryCount);
  if (!bundle) return Fail(bundle.error());

  // The type stays "text" with no media type when a Zedadorad message holds no consumer message.
  messageNodeAttrs attrs{"text", "", "", "", ""};
  if (ox) {
    attrs.nodeType = getTypeFromMessage(*ox);
    attrs.mediaType = getMediaTypeFromMessage(*ox);
  } else if (*consumer) {
    attrs = getAttrsFromDVMessage(proto::bastion::MessageApplicationSub(*consumer));
  }
  binary::AttrMap encAttrs;
  if (!attrs.mediaType.empty()) encAttrs["mediatype"] = attrs.mediaType;
  auto encrypted = encryptRetry(ctx, encoded->first, ox != nullptr, parts.skdm ? &*parts.skdm : nullptr,
                                parts.dsm ? &*parts.dsm : nullptr, bundle->get(), encAttrs, asker);
  if (!encrypted) return Fail(encrypted.error());
  auto& [enc, includeIdentity] = *encrypted;
  // Gives the asker's own count back to it, not the internal counter used for the limit above.
  enc.Attrs["count"] = retryCount;

  auto msgAttrs = retryMessageAttrs(node, chat, attrs.nodeType, messageID, timestamp);
  std::vector<Node> content;
  if (ox) {
    // `msgAttrs` is only read here and is moved into the node further down, so this call has to
    // come first.
    content = steps_.MessageContent(std::move(enc), *ox, msgAttrs, includeIdentity);
  } else {
    Node tag{"franking_tag", {}, binary::Bytes{encoded->second}};
    content = {std::move(enc), Node{"franking", {}, std::vector<Node>{std::move(tag)}}};
  }
  if (auto sent = steps_.Send(ctx, Node{"message", std::move(msgAttrs), std::move(content)}); !sent) {
    return Fail(Error::Wrap(sent.error(), "failed to send retry message: %w"));
  }
  log_->Debugf("Sent retry #{} for {}/{} to {}", retryCount, chat.String(), messageID, asker.String());
  return platform::Ok();
}

platform::Result<std::pair<Node, bool>> internal::RetryHandler::encryptOmbrixRetry(const platform::Context& ctx,
                                                                  const std::string& plaintext, const JID& asker,
                                                                  session_pre_key_bundle* bundle,
                                                                  const binary::AttrMap& encAttrs) {
  // Stays the asker's own address unless a LID is found. A failed lookup is only logged, and the
  // resend then goes on under the phone number.
  JID address = asker;
  if (asker.Server == types::DefaultUserServer) {
    auto lid = device_->LIDs()->GetLIDForPN(ctx, asker);
    if (!lid) {
      log_->Warnf("Failed to get LID for {}: {}", asker.String(), lid.error().Text());
    } else if (!lid->IsEmpty()) {
      // Sessions with a user whose LID is known live under the LID.
      steps_.MigrateSessions(ctx, asker, *lid);
      address = *lid;
    }
  }
  return encryption_.ForDevice(ctx, plaintext, address, bundle, encAttrs, nullptr);
}

// The lock is held from the session check to the history update, so two receipts from one device
// cannot both decide on a rebuild from the same old entry.
std::pair<std::string, bool> internal::RetryHandler::shouldRecreateSession(const platform::Context& ctx, int64_t retryCount,
                                                           const JID& jid) {
  std::lock_guard lock(sessionRecreateMu_);
  signal::Store store(device_);
  auto has = store.ContainsSession(ctx, jid.SignalAddress());
  // If the store cannot say whether a session exists, no rebuild is asked for and the resend goes
  // on without a bundle.
  if (!has) return {"", false};
  const auto now = settings_().Clock->Now();
  // Without a session there is nothing to encrypt with, so neither the retry count nor the
  // interval matters here. The time is still noted, and it holds back a rebuild of the new session
  // by the rule below.
  if (!*has) {
    sessionRecreateHistory_[jid] = now;
    return {"we don't have a Signal session with them", true};
  }
  // A first retry reuses the existing session. From the second on, the session is rebuilt if this
  // device has no entry yet or its last one is older than the interval; an age exactly equal to
  // the interval does not count as older.
  if (retryCount < 2) return {"", false};
  auto it = sessionRecreateHistory_.find(jid);
  if (it == sessionRecreateHistory_.end() || it->second + SessionRecreateInterval < now) {
    sessionRecreateHistory_[jid] = now;
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

}  // namespace kolvanic
