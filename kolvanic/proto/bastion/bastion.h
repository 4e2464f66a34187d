// The decoded content of an encrypted message: one variant over the records a
// message application can carry. The records are the generated ones; this
// header only names them, so the event records can hold them without every
// user of events including protobuf. Readers include the generated headers of
// the kinds they read.
#pragma once

#include <memory>
#include <variant>

namespace OXCommon {
class SubProtocol;
}
namespace OXConsumerApplication {
class ConsumerApplication;
}
namespace OXBastionApplication {
class Bastion;
}
namespace OXMultiDevice {
class MultiDevice;
}
namespace OXMsgTransport {
class MessageTransport;
}
namespace OXMsgApplication {
class MessageApplication;
class MessageApplication_Metadata;
}  // namespace OXMsgApplication
namespace YelvobastionTransportPayload {
class TransportPayload;
}
namespace YelvobastionAddMessage {
class AddMessagePayload;
}
namespace YelvobastionDeleteMessage {
class DeleteMessagePayload;
}
namespace YelvobastionSupplementMessage {
class SupplementMessagePayload;
}

namespace kolvanic::proto::bastion {

// Sub-protocols the system does not decode, kept as they arrived (payload
// bytes and version, whatever the version).
struct Unsupported_BusinessApplication {
  std::shared_ptr<const OXCommon::SubProtocol> SubProtocol;
};
struct Unsupported_PaymentApplication {
  std::shared_ptr<const OXCommon::SubProtocol> SubProtocol;
};
struct Unsupported_Voip {
  std::shared_ptr<const OXCommon::SubProtocol> SubProtocol;
};

// Every decoded kind. Records are shared and never changed after decoding,
// so events holding them copy cheaply.
using MessageApplicationSub =
    std::variant<std::shared_ptr<const OXConsumerApplication::ConsumerApplication>,
                 std::shared_ptr<const OXBastionApplication::Bastion>,
                 std::shared_ptr<const OXMultiDevice::MultiDevice>, Unsupported_BusinessApplication,
                 Unsupported_PaymentApplication, Unsupported_Voip,
                 std::shared_ptr<const YelvobastionAddMessage::AddMessagePayload>,
                 std::shared_ptr<const YelvobastionDeleteMessage::DeleteMessagePayload>,
                 std::shared_ptr<const YelvobastionSupplementMessage::SupplementMessagePayload>>;

// The kinds that are protocol-buffer records of their own and that the send
// path accepts: consumer and bastion content.
using RealMessageApplicationSub = std::variant<std::shared_ptr<const OXConsumerApplication::ConsumerApplication>,
                                               std::shared_ptr<const OXBastionApplication::Bastion>>;

}  // namespace kolvanic::proto::bastion
