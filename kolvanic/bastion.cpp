// The receive road of a decrypted version 3 plaintext: walking the envelope
// chain into a DVMessage event, processing the sender-key distribution the
// transport envelope carries, and delivering the event.
#include <climits>
#include <memory>

#include "kolvanic/internals.h"
#include "kolvanic/message_receiver.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxBastionApplication/OXBastionApplication.pb.h"
#include "kolvanic/proto/oxMultiDevice/OXMultiDevice.pb.h"

namespace kolvanic {

using platform::Error;
using platform::Fail;
using platform::Result;
using events::DVMessage;
namespace bastion = proto::bastion;
namespace bastionutil = proto::bastionutil;
using AppPayload = OXMsgApplication::MessageApplication::Payload;
using SubPayload = OXMsgApplication::MessageApplication::SubProtocolPayload;
using YVPayload = YelvobastionTransportPayload::TransportPayload;

namespace {

// These three kinds are known members of the payload group that the decoder refuses. Each has its
// own text, so the warning logged by the handler tells which one arrived.
const Error ErrUnsupportedCoreContent("unsupported core content payload");
const Error ErrUnsupportedSignal("unsupported signal payload");
const Error ErrUnsupportedApplicationData("unsupported application data payload");
// Every member of both groups is handled, so only an empty group reaches
// these; its type prints as "<nil>".
const Error ErrUnsupportedSubProtocolType("unsupported subprotocol type: <nil>");
const Error ErrUnsupportedContentType("unsupported application payload content type: <nil>");

// A sub-protocol record decoded with expected version 1, as a shared record.
template <class T>
Result<bastion::MessageApplicationSub> DecodeSub(const OXCommon::SubProtocol& from) {
  // The record must carry version 1. One wrapped with version 2 fails here, and the error names
  // both the version found and the one expected.
  auto record = bastionutil::Unmarshal<T>(&from, 1);
  if (!record) return Fail(record.error());
  // Moved into a shared constant record, so copies of the event share it instead of copying the
  // message.
  return bastion::MessageApplicationSub(std::make_shared<const T>(std::move(*record)));
}

// Consumer, bastion and multi-device records are decoded and their version checked. Business,
// payment and voice records are passed on raw with no version check, so a business record of
// version 9 still succeeds.
Result<bastion::MessageApplicationSub> DecodeSubProtocol(const SubPayload& sub) {
  // Copies the record, so the result does not point into the application it came from.
  auto raw = [&](const OXCommon::SubProtocol& s) { return std::make_shared<const OXCommon::SubProtocol>(s); };
  switch (sub.subProtocol_case()) {
    case SubPayload::kConsumerMessage:
      return DecodeSub<OXConsumerApplication::ConsumerApplication>(sub.consumermessage());
    case SubPayload::kBastion:
      return DecodeSub<OXBastionApplication::Bastion>(sub.bastion());
    case SubPayload::kMultiDevice:
      return DecodeSub<OXMultiDevice::MultiDevice>(sub.multidevice());
    case SubPayload::kBusinessMessage:
      return bastion::Unsupported_BusinessApplication{raw(sub.businessmessage())};
    case SubPayload::kPaymentMessage:
      return bastion::Unsupported_PaymentApplication{raw(sub.paymentmessage())};
    case SubPayload::kVoip:
      return bastion::Unsupported_Voip{raw(sub.voip())};
    // Reached, for example, when the sub-protocol carries only its future-proof marker, which is
    // not a member of the group.
    case SubPayload::SUBPROTOCOL_NOT_SET:
      break;
  }
  return Fail(ErrUnsupportedSubProtocolType);
}

}  // namespace

// The version of the application payload picks the road: 2 goes to decodeDVBastion and 3 to
// decodeYVBastion. A version of 7 fails with a text ending in "7 in MessageTransport".
Result<DVMessage> decodeBastion(std::string_view data) {
  auto transport = std::make_shared<OXMsgTransport::MessageTransport>();
  // ParseFromArray takes its length as an int, so a larger size is refused before the cast could
  // change it.
  if (data.size() > size_t(INT_MAX) || !transport->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(Error::Wrap(Error("failed to parse " + transport->GetDescriptor()->full_name()),
                            "failed to unmarshal transport: %w"));
  }
  // A transport without a payload is a success, not an error: it may exist just to carry a
  // sender-key distribution, which the handler reads from the Transport set here.
  if (!transport->has_payload()) {
    DVMessage out;
    out.Transport = std::move(transport);
    return out;
  }
  const int32_t version = transport->payload().applicationpayload().version();
  switch (version) {
    case 2:
      return decodeDVBastion(std::move(transport));
    case 3:
      return decodeYVBastion(std::move(transport));
    default:
      return Fail(Error::Wrap(bastionutil::ErrUnsupportedVersion, "%w " + std::to_string(version) + " in MessageTransport"));
  }
}

Result<DVMessage> decodeDVBastion(std::shared_ptr<const OXMsgTransport::MessageTransport> transport) {
  DVMessage out;
  // Copied rather than moved, because the payload is still read through this pointer below.
  out.Transport = transport;
  auto application = bastionutil::DecodeDV(transport->payload());
  if (!application) return Fail(Error::Wrap(application.error(), "failed to unmarshal application: %w"));
  auto app = std::make_shared<const OXMsgApplication::MessageApplication>(std::move(*application));
  out.DVApplication = app;
  // An application with only metadata decodes without a Message. The handler still delivers it,
  // since DVApplication is set.
  if (!app->has_payload()) return out;
  const AppPayload& payload = app->payload();
  switch (payload.content_case()) {
    case AppPayload::kCoreContent:
      return Fail(ErrUnsupportedCoreContent);
    case AppPayload::kSignal:
      return Fail(ErrUnsupportedSignal);
    case AppPayload::kApplicationData:
      return Fail(ErrUnsupportedApplicationData);
    case AppPayload::kSubProtocol: {
      auto message = DecodeSubProtocol(payload.subprotocol());
      if (!message) return Fail(message.error());
      out.Message = std::move(*message);
      return out;
    }
    case AppPayload::CONTENT_NOT_SET:
      break;
  }
  return Fail(ErrUnsupportedContentType);
}

// Unlike the version 2 road, nothing below the YV transport is decoded separately: Message points
// at the chosen member of the payload already parsed.
Result<DVMessage> decodeYVBastion(std::shared_ptr<const OXMsgTransport::MessageTransport> transport) {
  DVMessage out;
  out.Transport = transport;
  auto decoded = bastionutil::DecodeYV(transport->payload());
  if (!decoded) return Fail(Error::Wrap(decoded.error(), "failed to unmarshal YV transport: %w"));
  auto yv = std::make_shared<const YVPayload>(std::move(*decoded));
  out.YVTransport = yv;
  switch (yv->transportPayload_case()) {
    case YVPayload::kAdd:
      // An aliasing pointer: it points at the member but shares ownership of the whole payload.
      // Nothing is copied, and the payload stays alive as long as either YVTransport or Message
      // does.
      out.Message = std::shared_ptr<const YelvobastionAddMessage::AddMessagePayload>(yv, &yv->add());
      break;
    case YVPayload::kDelete:
      out.Message = std::shared_ptr<const YelvobastionDeleteMessage::DeleteMessagePayload>(yv, &yv->delete_());
      break;
    case YVPayload::kSupplement:
      out.Message = std::shared_ptr<const YelvobastionSupplementMessage::SupplementMessagePayload>(yv, &yv->supplement());
      break;
    // An empty group is accepted here, while version 2 answers it with an error. The event then
    // has a YVTransport but no Message, and the handler does not deliver it.
    case YVPayload::TRANSPORTPAYLOAD_NOT_SET:
      break;
  }
  return out;
}

// Returns whether an event handler failed, then whether the plaintext was refused. The order
// matters: decoding comes first, then the destination check, then the sender key, and the dispatch
// last, so a refused message neither changes key state nor reaches a handler.
std::pair<bool, bool> internal::MessageReceiver::handleDecryptedBastion(const platform::Context& ctx,
                                                                        const types::MessageInfo& info,
                                                                        std::string_view decrypted,
                                                                        int64_t retryCount) {
  auto decoded = decodeBastion(decrypted);
  if (!decoded) {
    log_->Warnf("Failed to decode bastion message from {}: {}", info.SourceString(), decoded.error().Text());
    return {false, true};
  }
  DVMessage& event = *decoded;
  event.Info = info;
  event.RetryCount = retryCount;
  // Refers into the transport the event holds, so it must not be read once the event has been
  // moved into the dispatch.
  const auto& protocol = event.Transport->protocol();
  // The chat of an own device's message comes from the node's "recipient",
  // which the server sets; the encrypted destination must name the same one.
  if (info.IsFromMe && protocol.integral().has_dsm() && !protocol.integral().dsm().destinationjid().empty()) {
    const std::string& destination = protocol.integral().dsm().destinationjid();
    auto parsed = types::ParseJID(destination);
    // A destination that does not parse counts as a mismatch. Both sides are compared in their
    // ToNonAD form, so they are brought to the same shape first.
    if (!parsed || parsed->ToNonAD() != info.Chat.ToNonAD()) {
      log_->Warnf("Dropped message {} from own device {}: its destination {} is not its chat {}", info.ID,
                  info.Sender.String(), destination, info.Chat.String());
      return {false, true};
    }
  }
  // Handled before the dispatch and whether or not there is anything to deliver, so a group
  // transport holding just a distribution still has its key processed.
  if (protocol.has_ancillary() && protocol.ancillary().has_skdm()) {
    if (info.IsGroup) {
      // The group is the chat the message came in, not the record's own group ID.
      decryptor_.HandleSenderKeyDistributionMessage(ctx, info.Chat, info.Sender,
                                                    protocol.ancillary().skdm().axolotlsenderkeydistributionmessage());
    } else {
      // The warning does not stop the message: its content is still delivered below.
      log_->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender.String());
    }
  }
  bool handlerFailed = false;
  // Transports that yield neither a Message nor a DVApplication end here without an event, and the
  // result is then no failure of either kind.
  if (event.Message || event.DVApplication) handlerFailed = events_.Dispatch(events::Event(std::move(event)));
  return {handlerFailed, false};
}

}  // namespace kolvanic
