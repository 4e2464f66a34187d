// Frames of the gateway connection: types, byte layouts, text forms, packing
// several frames into one transport message and cutting one off a byte stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "parlox/dgw/bytes.h"
#include "parlox/dgw/connection.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace parlox::dgw {

using StreamID = uint16_t;

enum FrameType : uint8_t {
  FrameTypeEmpty = 2,
  FrameTypeDrain = 3,
  FrameTypeDeauth = 4,
  FrameTypeDeprecatedEstabStream = 5,
  FrameTypeDeprecatedData = 6,
  FrameTypeSmallAck = 7,
  FrameTypeDeprecatedEndOfData = 8,
  FrameTypePing = 9,
  FrameTypePong = 10,
  FrameTypeAck = 12,
  FrameTypeData = 13,
  FrameTypeEndOfData = 14,
  FrameTypeEstabStream = 15,
  FrameTypeEndOfDataWithReason = 16,
  FrameTypeExtendedData = 17,
};

enum DrainReason : uint8_t {
  DrainReasonELB = 0,
  DrainReasonSLB = 1,
  DrainReasonAppServerPush = 2,
  DrainReasonGracePeriodExpired = 3,
  DrainReasonUnknown = 4,
  DrainReasonMaxConnectionAgeExceeded = 5,
};

enum EndOfDataReason : uint8_t {
  EndOfDataReasonUnknown = 0,
  EndOfDataReasonUpstreamTermination = 1,
  EndOfDataReasonClientHasFinishedSending = 2,
  EndOfDataReasonStreamError = 3,
  EndOfDataReasonAuthError = 4,
  EndOfDataReasonParsingError = 5,
  EndOfDataReasonClientPubackError = 6,
  EndOfDataReasonUpstreamException = 7,
  EndOfDataReasonDraining = 8,
  EndOfDataReasonEndpointRegistrationFailed = 9,
};

std::string ToString(FrameType t);
std::string ToString(DrainReason r);
std::string ToString(EndOfDataReason r);

class Frame {
 public:
  virtual ~Frame() = default;
  // Encoded size in bytes.
  virtual size_t Length() const = 0;
  // Appends the encoding to `buf`.
  virtual void MarshalAppend(std::string& buf) const = 0;
  // Decodes one frame from the front of `data` (which starts at the type byte)
  // and gives the bytes after it. Payloads share `data`'s buffer.
  virtual platform::Result<Bytes> Unmarshal(const Bytes& data) = 0;
  virtual std::string String() const = 0;
};

class DrainFrame : public Frame {
 public:
  DrainFrame() = default;
  explicit DrainFrame(::parlox::dgw::DrainReason r) : DrainReason(r) {}
  size_t Length() const override { return 5; }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override;

  ::parlox::dgw::DrainReason DrainReason = DrainReasonELB;
};

// Frames of a single type byte.
class DeauthFrame : public Frame {
 public:
  size_t Length() const override { return 1; }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override { return "DeauthFrame{}"; }
};

class PingFrame : public Frame {
 public:
  size_t Length() const override { return 1; }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override { return "PingFrame{}"; }
};

class PongFrame : public Frame {
 public:
  size_t Length() const override { return 1; }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override { return "PongFrame{}"; }
};

// Data (type 13) and, when ContentType is present, ExtendedData (type 17).
class DataFrame : public Frame {
 public:
  DataFrame() = default;
  DataFrame(::parlox::dgw::StreamID id, Bytes payload, bool requiresAck, uint16_t ackID,
            std::optional<uint8_t> contentType = std::nullopt)
      : StreamID(id), Payload(std::move(payload)), RequiresAck(requiresAck), AckID(ackID),
        ContentType(contentType) {}
  size_t Length() const override { return Payload.size() + (ContentType ? 9 : 8); }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override;
  ::parlox::dgw::StreamID GetStreamID() const { return StreamID; }

  ::parlox::dgw::StreamID StreamID = 0;
  Bytes Payload;
  bool RequiresAck = false;
  // Only the low 15 bits travel in a data frame.
  uint16_t AckID = 0;
  std::optional<uint8_t> ContentType;
};

class AckFrame : public Frame {
 public:
  AckFrame() = default;
  AckFrame(::parlox::dgw::StreamID id, uint16_t ackID) : StreamID(id), AckID(ackID) {}
  size_t Length() const override { return 8; }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override;
  ::parlox::dgw::StreamID GetStreamID() const { return StreamID; }

  ::parlox::dgw::StreamID StreamID = 0;
  uint16_t AckID = 0;
};

// The end of a stream, with or without a reason.
class AnyEndOfDataFrame : public Frame {
 public:
  virtual ::parlox::dgw::StreamID GetStreamID() const = 0;
  virtual EndOfDataReason GetReason() const = 0;
};

class EndOfDataFrame : public AnyEndOfDataFrame {
 public:
  EndOfDataFrame() = default;
  explicit EndOfDataFrame(::parlox::dgw::StreamID id) : StreamID(id) {}
  size_t Length() const override { return 3; }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override;
  ::parlox::dgw::StreamID GetStreamID() const override { return StreamID; }
  EndOfDataReason GetReason() const override { return EndOfDataReasonUnknown; }

  ::parlox::dgw::StreamID StreamID = 0;
};

class EndOfDataWithReasonFrame : public AnyEndOfDataFrame {
 public:
  EndOfDataWithReasonFrame() = default;
  EndOfDataWithReasonFrame(::parlox::dgw::StreamID id, EndOfDataReason reason) : StreamID(id), Reason(reason) {}
  size_t Length() const override { return 7; }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override;
  ::parlox::dgw::StreamID GetStreamID() const override { return StreamID; }
  EndOfDataReason GetReason() const override { return Reason; }

  ::parlox::dgw::StreamID StreamID = 0;
  EndOfDataReason Reason = EndOfDataReasonUnknown;
};

class EstablishStreamFrame : public Frame {
 public:
  EstablishStreamFrame() = default;
  EstablishStreamFrame(::parlox::dgw::StreamID id, Bytes params) : StreamID(id), RawParameters(std::move(params)) {}
  size_t Length() const override { return RawParameters.size() + 6; }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override;
  ::parlox::dgw::StreamID GetStreamID() const { return StreamID; }

  ::parlox::dgw::StreamID StreamID = 0;
  // JSON text.
  Bytes RawParameters;
};

// A frame of a type this client does not handle: everything from its type byte
// to the end of the message.
class UnsupportedFrame : public Frame {
 public:
  size_t Length() const override { return Raw.size(); }
  void MarshalAppend(std::string& buf) const override;
  platform::Result<Bytes> Unmarshal(const Bytes& data) override;
  std::string String() const override;

  Bytes Raw;
};

// Every frame record. The read loop routes frames with std::visit, so a
// record added here without a route does not compile.
using AnyFrame = std::variant<DrainFrame, DeauthFrame, PingFrame, PongFrame, DataFrame, AckFrame, EndOfDataFrame,
                              EndOfDataWithReasonFrame, EstablishStreamFrame, UnsupportedFrame>;

// The common interface of whichever record `f` holds.
inline Frame& AsFrame(AnyFrame& f) {
  return std::visit([](Frame& x) -> Frame& { return x; }, f);
}
inline const Frame& AsFrame(const AnyFrame& f) {
  return std::visit([](const Frame& x) -> const Frame& { return x; }, f);
}

// A fresh, empty record of the kind that decodes a frame starting with `first`.
AnyFrame CheckFrameType(uint8_t first);

// Decodes a whole transport message frame by frame, handing each frame on in
// order. On a decoding error the rest of the message is left undecoded, the
// error returned and, when `failedAt` is given, the undecoded bytes put there.
platform::Status decodeFrames(const Bytes& message, const std::function<void(AnyFrame)>& onFrame,
                              Bytes* failedAt = nullptr);

// Encodes `frames` into one binary message and writes it with a 20 s limit.
platform::Status writeFrames(const platform::Context& ctx, const connection& conn,
                             const std::vector<const Frame*>& frames);

// A source of bytes read in exact amounts.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills `n` bytes of `dst`, or fails with the reader's error (also at the end
  // of the stream).
  virtual platform::Status ReadFull(char* dst, size_t n) = 0;
};

// Reads exactly one frame, type byte first, off a continuous byte stream.
platform::Result<std::string> readFrame(ByteReader& r);

}  // namespace parlox::dgw
