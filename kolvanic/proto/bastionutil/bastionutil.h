// Versioned wrapping of records: Marshal puts a record's bytes with a version
// into a SubProtocol, Unmarshal takes them out again after checking the
// version. Also the decode helpers of the envelope and media records.
#pragma once

#include <cstdint>

#include "kolvanic/proto/oxCommon/OXCommon.pb.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMediaTransport/OXMediaTransport.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/proto/yelvobastionTransportPayload/YelvobastionTransportPayload.pb.h"
#include "platform/base/error.h"

namespace kolvanic::proto::bastionutil {

// "unsupported subprotocol version"
extern const platform::Error ErrUnsupportedVersion;

// A SubProtocol holding the record's bytes and `version`.
platform::Result<OXCommon::SubProtocol> MarshalMessage(const google::protobuf::MessageLite& message, int32_t version);
// Parses the payload of `from` (empty when absent) into `target` once its
// version (0 when absent) is `expected`; otherwise the error
// "unsupported subprotocol version <v> in <record> (expected <expected>)".
platform::Status UnmarshalInto(google::protobuf::Message& target, const OXCommon::SubProtocol* from,
                               int32_t expected);

template <class T>
platform::Result<OXCommon::SubProtocol> Marshal(const T& message, int32_t version) {
  return MarshalMessage(message, version);
}
template <class T>
platform::Result<T> Unmarshal(const OXCommon::SubProtocol* from, int32_t expected) {
  T target;
  if (auto st = UnmarshalInto(target, from, expected); !st) return platform::Fail(st.error());
  return target;
}

// The application envelope of a Duduvuzi payload (version 2).
platform::Result<OXMsgApplication::MessageApplication> DecodeDV(const OXMsgTransport::MessageTransport::Payload& p);
// The application envelope of a Yelvo payload (version 3).
platform::Result<YelvobastionTransportPayload::TransportPayload> DecodeYV(
    const OXMsgTransport::MessageTransport::Payload& p);

// The media records of consumer media messages (version 1).
platform::Result<OXMediaTransport::ImageTransport> Decode(const OXConsumerApplication::ConsumerApplication::ImageMessage& m);
platform::Result<OXMediaTransport::StickerTransport> Decode(
    const OXConsumerApplication::ConsumerApplication::StickerMessage& m);
platform::Result<OXMediaTransport::VideoTransport> Decode(const OXConsumerApplication::ConsumerApplication::VideoMessage& m);
platform::Result<OXMediaTransport::AudioTransport> Decode(const OXConsumerApplication::ConsumerApplication::AudioMessage& m);
platform::Result<OXMediaTransport::DocumentTransport> Decode(
    const OXConsumerApplication::ConsumerApplication::DocumentMessage& m);

}  // namespace kolvanic::proto::bastionutil
