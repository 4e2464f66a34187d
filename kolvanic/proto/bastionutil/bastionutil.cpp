/*
 * Wraps serialized protobuf records with a version number and opens such wrappers again. Each
 * decode helper picks the sub-protocol field of its input, passes null when that field is unset,
 * and names the one version it accepts. From there the header's Unmarshal template creates the
 * record and UnmarshalInto fills it, checking the version before it parses.
 */
#include "kolvanic/proto/bastionutil/bastionutil.h"

#include <string>

namespace kolvanic::proto::bastionutil {

const platform::Error ErrUnsupportedVersion = platform::Error::Sentinel("unsupported subprotocol version");

platform::Result<OXCommon::SubProtocol> MarshalMessage(const google::protobuf::MessageLite& message,
                                                       int32_t version) {
  std::string bytes;
  // MessageLite has no descriptor, so the record's name comes from GetTypeName here, unlike in
  // UnmarshalInto.
  if (!message.SerializeToString(&bytes)) return platform::Fail("failed to serialize " + message.GetTypeName());
  OXCommon::SubProtocol out;
  out.set_payload(std::move(bytes));
  out.set_version(version);
  return out;
}

platform::Status UnmarshalInto(google::protobuf::Message& target, const OXCommon::SubProtocol* from,
                               int32_t expected) {
  // A null wrapper and one without a version both count as version 0, so they are refused whenever
  // a version of 1 or more is expected.
  const int32_t version = from ? from->version() : 0;
  if (version != expected) {
    // Wrapping keeps ErrUnsupportedVersion recognizable to platform::Is while the text gains the
    // version and record name.
    return platform::Fail(platform::Error::Wrap(
        ErrUnsupportedVersion, "%w " + std::to_string(version) + " in " + target.GetDescriptor()->full_name() +
                                   " (expected " + std::to_string(expected) + ")"));
  }
  // Empty bytes parse as a record with no fields set, so the right version without a payload
  // succeeds.
  if (!target.ParseFromString(from ? from->payload() : std::string())) {
    return platform::Fail("failed to parse " + target.GetDescriptor()->full_name());
  }
  return platform::Ok();
}

platform::Result<OXMsgApplication::MessageApplication> DecodeDV(const OXMsgTransport::MessageTransport::Payload& p) {
  // The getter of an unset submessage returns a default instance, so the has check is what turns
  // absence into null.
  return Unmarshal<OXMsgApplication::MessageApplication>(p.has_applicationpayload() ? &p.applicationpayload() : nullptr, 2);
}

platform::Result<YelvobastionTransportPayload::TransportPayload> DecodeYV(
    const OXMsgTransport::MessageTransport::Payload& p) {
  return Unmarshal<YelvobastionTransportPayload::TransportPayload>(p.has_applicationpayload() ? &p.applicationpayload() : nullptr, 3);
}

platform::Result<OXMediaTransport::ImageTransport> Decode(
    const OXConsumerApplication::ConsumerApplication::ImageMessage& m) {
  return Unmarshal<OXMediaTransport::ImageTransport>(m.has_image() ? &m.image() : nullptr, 1);
}
platform::Result<OXMediaTransport::StickerTransport> Decode(
    const OXConsumerApplication::ConsumerApplication::StickerMessage& m) {
  return Unmarshal<OXMediaTransport::StickerTransport>(m.has_sticker() ? &m.sticker() : nullptr, 1);
}
platform::Result<OXMediaTransport::VideoTransport> Decode(
    const OXConsumerApplication::ConsumerApplication::VideoMessage& m) {
  return Unmarshal<OXMediaTransport::VideoTransport>(m.has_video() ? &m.video() : nullptr, 1);
}
platform::Result<OXMediaTransport::AudioTransport> Decode(
    const OXConsumerApplication::ConsumerApplication::AudioMessage& m) {
  return Unmarshal<OXMediaTransport::AudioTransport>(m.has_audio() ? &m.audio() : nullptr, 1);
}
platform::Result<OXMediaTransport::DocumentTransport> Decode(
    const OXConsumerApplication::ConsumerApplication::DocumentMessage& m) {
  return Unmarshal<OXMediaTransport::DocumentTransport>(m.has_document() ? &m.document() : nullptr, 1);
}

}  // namespace kolvanic::proto::bastionutil
