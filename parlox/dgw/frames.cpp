/*
 * Converts gateway frames to and from bytes, with multi-byte numbers in little-endian order. On
 * the way out, writeFrames joins the encodings of several frames into one transport message. On
 * the way in, decodeFrames picks a record by the type byte and lets its Unmarshal return the bytes
 * left over, until none remain. For continuous streams, readFrame cuts out the raw bytes of one
 * frame without decoding them. Encoder, decoder, Length and readFrame must agree on each layout,
 * so a change to one needs the others changed too.
 */
#include "parlox/dgw/frames.h"

#include "platform/base/strings.h"
#include "platform/crypto/base64.h"
#include "platform/json/rawpath.h"

namespace parlox::dgw {

using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Applied to each message in writeFrames, on top of the context the caller passes.
constexpr auto kWriteTimeout = std::chrono::seconds(20);

void appendUint16LE(std::string& buf, uint16_t v) {
  buf.push_back(static_cast<char>(v & 0xFF));
  buf.push_back(static_cast<char>(v >> 8));
}

// Only the low 24 bits are written, so a length must not exceed 0xFFFFFF.
void appendUint24LE(std::string& buf, uint32_t v) {
  buf.push_back(static_cast<char>(v & 0xFF));
  buf.push_back(static_cast<char>((v >> 8) & 0xFF));
  buf.push_back(static_cast<char>((v >> 16) & 0xFF));
}

// Does not check bounds: each Unmarshal must compare data.size() with its fixed header size before
// reading numbers.
uint16_t uint16LE(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

uint32_t uint24LE(const Bytes& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
         static_cast<uint32_t>(b[off + 2]) << 16;
}

uint32_t uint24LE(std::string_view s) {
  // Plain char may be signed; without the step through unsigned char a byte such as 0xFF would
  // widen to 0xFFFFFFFF and spoil the higher bytes.
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  return u(0) | u(1) << 8 | u(2) << 16;
}

// Writes the three bytes that stream frames start with. A length field, where the kind has one,
// follows at offset 3.
void appendStreamHeader(std::string& buf, uint8_t type, StreamID id) {
  buf.push_back(static_cast<char>(type));
  appendUint16LE(buf, id);
}

std::string base64NoPad(std::string_view data) {
  std::string s = platform::crypto::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Enum values here can come straight from a received byte, so a number without an enumerator is
// possible and falls through to the numeric form, such as "FrameType(99)".
std::string ToString(FrameType t) {
  switch (t) {
    case FrameTypeEmpty: return "FrameTypeEmpty";
    case FrameTypeDrain: return "FrameTypeDrain";
    case FrameTypeDeauth: return "FrameTypeDeauth";
    case FrameTypeDeprecatedEstabStream: return "FrameTypeDeprecatedEstabStream";
    case FrameTypeDeprecatedData: return "FrameTypeDeprecatedData";
    case FrameTypeSmallAck: return "FrameTypeSmallAck";
    case FrameTypeDeprecatedEndOfData: return "FrameTypeDeprecatedEndOfData";
    case FrameTypePing: return "FrameTypePing";
    case FrameTypePong: return "FrameTypePong";
    case FrameTypeAck: return "FrameTypeAck";
    case FrameTypeData: return "FrameTypeData";
    case FrameTypeEndOfData: return "FrameTypeEndOfData";
    case FrameTypeEstabStream: return "FrameTypeEstabStream";
    case FrameTypeEndOfDataWithReason: return "FrameTypeEndOfDataWithReason";
    case FrameTypeExtendedData: return "FrameTypeExtendedData";
  }
  return "FrameType(" + std::to_string(static_cast<int>(t)) + ")";
}

std::string ToString(DrainReason r) {
  switch (r) {
    case DrainReasonELB: return "ELB";
    case DrainReasonSLB: return "SLB";
    case DrainReasonAppServerPush: return "AppServerPush";
    case DrainReasonGracePeriodExpired: return "GracePeriodExpired";
    case DrainReasonUnknown: return "Unknown";
    case DrainReasonMaxConnectionAgeExceeded: return "MaxConnectionAgeExceeded";
  }
  return "DrainReason(" + std::to_string(static_cast<int>(r)) + ")";
}

std::string ToString(EndOfDataReason r) {
  switch (r) {
    case EndOfDataReasonUnknown: return "Unknown";
    case EndOfDataReasonUpstreamTermination: return "UpstreamTermination";
    case EndOfDataReasonClientHasFinishedSending: return "ClientHasFinishedSending";
    case EndOfDataReasonStreamError: return "StreamError";
    case EndOfDataReasonAuthError: return "AuthError";
    case EndOfDataReasonParsingError: return "ParsingError";
    case EndOfDataReasonClientPubackError: return "ClientPubackError";
    case EndOfDataReasonUpstreamException: return "UpstreamException";
    case EndOfDataReasonDraining: return "Draining";
    case EndOfDataReasonEndpointRegistrationFailed: return "EndpointRegistrationFailed";
  }
  return "EndOfDataReason(" + std::to_string(static_cast<int>(r)) + ")";
}

// --- Drain, Deauth, Ping, Pong ---

void DrainFrame::MarshalAppend(std::string& buf) const {
  buf.push_back(static_cast<char>(FrameTypeDrain));
  appendUint24LE(buf, 1);
  buf.push_back(static_cast<char>(DrainReason));
}

// A drain frame carries no stream number, so its length sits at offset 1 and the reason at offset
// 4. A reason without an enumerator is accepted and kept as its number.
Result<Bytes> DrainFrame::Unmarshal(const Bytes& data) {
  if (data.size() < 5) return Fail("input too short for DrainFrame");
  if (uint24LE(data, 1) != 1) return Fail("unnatural DrainFrame");
  DrainReason = static_cast<::parlox::dgw::DrainReason>(data[4]);
  return data.sub(5);
}

std::string DrainFrame::String() const { return "DrainFrame{Reason: " + ToString(DrainReason) + "}"; }

void DeauthFrame::MarshalAppend(std::string& buf) const { buf.push_back(static_cast<char>(FrameTypeDeauth)); }
// Needs no size check for a one-byte frame: decodeFrames calls it only with at least the type byte
// present.
Result<Bytes> DeauthFrame::Unmarshal(const Bytes& data) { return data.sub(1); }

void PingFrame::MarshalAppend(std::string& buf) const { buf.push_back(static_cast<char>(FrameTypePing)); }
Result<Bytes> PingFrame::Unmarshal(const Bytes& data) { return data.sub(1); }

void PongFrame::MarshalAppend(std::string& buf) const { buf.push_back(static_cast<char>(FrameTypePong)); }
Result<Bytes> PongFrame::Unmarshal(const Bytes& data) { return data.sub(1); }

// --- Data ---

void DataFrame::MarshalAppend(std::string& buf) const {
  appendStreamHeader(buf, ContentType ? FrameTypeExtendedData : FrameTypeData, StreamID);
  // The length field counts what follows the six header bytes: two ack bytes, the content type if
  // present, and the payload. A plain frame with 5 payload bytes has Length() 13 and writes 7.
  appendUint24LE(buf, static_cast<uint32_t>(Length() - 6));
  buf.push_back(static_cast<char>(AckID & 0xFF));
  // The top bit of the ack word is the request for an ack, which leaves 15 bits for the number.
  // AckID 0x0102 with RequiresAck goes out as 02 81.
  buf.push_back(static_cast<char>(((AckID >> 8) & 0x7F) | (RequiresAck ? 0x80 : 0)));
  if (ContentType) buf.push_back(static_cast<char>(*ContentType));
  buf.append(Payload.view());
}

Result<Bytes> DataFrame::Unmarshal(const Bytes& data) {
  if (data.size() < 8) return Fail("input too short for DataFrame");
  const bool extended = data[0] == FrameTypeExtendedData;
  StreamID = uint16LE(data, 1);
  const size_t length = uint24LE(data, 3);
  // The minimum covers the ack word and, in the extended form, the content type. It keeps the read
  // of data[8] in bounds and the payload size below from wrapping under zero.
  if (length < (extended ? 3u : 2u) || data.size() < length + 6) {
    return Fail("input too short for DataFrame payload");
  }
  const uint16_t ackWord = uint16LE(data, 6);
  AckID = ackWord & 0x7FFF;
  RequiresAck = (ackWord & 0x8000) != 0;
  size_t payloadStart = 8;
  if (extended) {
    ContentType = data[8];
    payloadStart = 9;
  } else {
    // A record may be decoded into more than once; a content type left from before would make
    // MarshalAppend choose the extended form.
    ContentType.reset();
  }
  // With a length of 7 in a plain frame this takes 7 + 6 - 8 = 5 bytes. The slice shares the
  // message's buffer and keeps it alive.
  Payload = data.sub(payloadStart, length + 6 - payloadStart);
  return data.sub(length + 6);
}

std::string DataFrame::String() const {
  std::string_view p = Payload.view();
  // Only payloads that look like a JSON object and are valid UTF-8 are shown as text. Others
  // appear in base64, so binary data cannot garble the output.
  std::string shown = (!p.empty() && p[0] == '{' && platform::ValidUTF8(p)) ? std::string(p) : base64NoPad(p);
  return "DataFrame{StreamID: " + std::to_string(StreamID) + ", AckID: " + std::to_string(AckID) +
         ", RequiresAck: " + boolText(RequiresAck) + ", Payload: " + shown + "}";
}

// --- Ack ---

void AckFrame::MarshalAppend(std::string& buf) const {
  appendStreamHeader(buf, FrameTypeAck, StreamID);
  appendUint24LE(buf, 2);
  // All 16 bits of AckID are written here, unlike in a data frame, where the top bit is a flag.
  appendUint16LE(buf, AckID);
}

Result<Bytes> AckFrame::Unmarshal(const Bytes& data) {
  if (data.size() < 8) return Fail("input too short for AckFrame");
  if (uint24LE(data, 3) != 2) return Fail("unnatural AckFrame");
  StreamID = uint16LE(data, 1);
  AckID = uint16LE(data, 6);
  return data.sub(8);
}

std::string AckFrame::String() const {
  return "AckFrame{StreamID: " + std::to_string(StreamID) + ", AckID: " + std::to_string(AckID) + "}";
}

// --- End of data ---

void EndOfDataFrame::MarshalAppend(std::string& buf) const { appendStreamHeader(buf, FrameTypeEndOfData, StreamID); }

Result<Bytes> EndOfDataFrame::Unmarshal(const Bytes& data) {
  if (data.size() < 3) return Fail("input too short for EndOfDataFrame");
  StreamID = uint16LE(data, 1);
  return data.sub(3);
}

std::string EndOfDataFrame::String() const { return "EndOfDataFrame{StreamID: " + std::to_string(StreamID) + "}"; }

void EndOfDataWithReasonFrame::MarshalAppend(std::string& buf) const {
  appendStreamHeader(buf, FrameTypeEndOfDataWithReason, StreamID);
  appendUint24LE(buf, 1);
  buf.push_back(static_cast<char>(Reason));
}

Result<Bytes> EndOfDataWithReasonFrame::Unmarshal(const Bytes& data) {
  if (data.size() < 7) return Fail("input too short for EndOfDataWithReasonFrame");
  StreamID = uint16LE(data, 1);
  // A length above 1 is accepted: the reason is the first body byte and the rest is skipped. With
  // length 3 the next frame starts at offset 9.
  const size_t length = uint24LE(data, 3);
  if (length == 0) return Fail("unnatural EndOfDataWithReasonFrame");
  // The length comes from the wire; never step past the received bytes.
  if (data.size() < length + 6) return Fail("input too short for EndOfDataWithReasonFrame payload");
  Reason = static_cast<EndOfDataReason>(data[6]);
  return data.sub(length + 6);
}

std::string EndOfDataWithReasonFrame::String() const {
  return "EndOfDataWithReasonFrame{StreamID: " + std::to_string(StreamID) +
         ", Reason: " + std::to_string(static_cast<int>(Reason)) + "}";
}

// --- Establish stream ---

void EstablishStreamFrame::MarshalAppend(std::string& buf) const {
  appendStreamHeader(buf, FrameTypeEstabStream, StreamID);
  appendUint24LE(buf, static_cast<uint32_t>(RawParameters.size()));
  buf.append(RawParameters.view());
}

Result<Bytes> EstablishStreamFrame::Unmarshal(const Bytes& data) {
  if (data.size() < 6) return Fail("input too short for OpenFrame");
  StreamID = uint16LE(data, 1);
  const size_t length = uint24LE(data, 3);
  if (data.size() < length + 6) return Fail("input too short for OpenFrame payload");
  // Checked as a local slice first, so RawParameters keeps its earlier value when the JSON is
  // refused. StreamID has been overwritten by then.
  Bytes params = data.sub(6, length);
  // Exactly one JSON value, in UTF-8.
  if (!platform::ValidUTF8(params.view()) || !platform::json::rawpath::Validate(params.view())) {
    return Fail("invalid JSON in OpenFrame parameters");
  }
  RawParameters = std::move(params);
  return data.sub(length + 6);
}

std::string EstablishStreamFrame::String() const {
  return "OpenFrame{StreamID: " + std::to_string(StreamID) + ", Parameters: " + std::string(RawParameters.view()) +
         "}";
}

// --- Unsupported ---

void UnsupportedFrame::MarshalAppend(std::string& buf) const { buf.append(Raw.view()); }

// The layout of an unknown type gives no known end, so the frame takes all remaining bytes. The
// empty result ends the loop in decodeFrames.
Result<Bytes> UnsupportedFrame::Unmarshal(const Bytes& data) {
  Raw = data;
  return Bytes();
}

std::string UnsupportedFrame::String() const { return "UnsupportedFrame{Raw: " + base64NoPad(Raw.view()) + "}"; }

// --- Decoding and writing messages ---

AnyFrame CheckFrameType(uint8_t first) {
  switch (first) {
    case FrameTypeDrain: return DrainFrame();
    case FrameTypeDeauth: return DeauthFrame();
    case FrameTypePing: return PingFrame();
    case FrameTypePong: return PongFrame();
    case FrameTypeAck: return AckFrame();
    case FrameTypeData:
    case FrameTypeExtendedData: return DataFrame();
    case FrameTypeEndOfData: return EndOfDataFrame();
    case FrameTypeEstabStream: return EstablishStreamFrame();
    case FrameTypeEndOfDataWithReason: return EndOfDataWithReasonFrame();
    default: return UnsupportedFrame();
  }
}

// Frames ahead of a bad one have already been handed to onFrame when the error is returned, so a
// failure does not undo them. An empty message succeeds without a call. The loop ends because each
// successful Unmarshal consumes at least the type byte.
Status decodeFrames(const Bytes& message, const std::function<void(AnyFrame)>& onFrame,
                    Bytes* failedAt) {
  Bytes rest = message;
  while (!rest.empty()) {
    auto frame = CheckFrameType(rest[0]);
    auto next = AsFrame(frame).Unmarshal(rest);
    if (!next) {
      // Starts at the type byte of the frame that failed, not at the field that was wrong.
      if (failedAt) *failedAt = rest;
      return Fail(next.error());
    }
    rest = std::move(*next);
    onFrame(std::move(frame));
  }
  return platform::Ok();
}

Status writeFrames(const platform::Context& ctx, const connection& conn, const std::vector<const Frame*>& frames) {
  size_t total = 0;
  for (const Frame* f : frames) {
    total += f->Length();
    if (conn.extendedData) {
      // The conversion below adds a content type byte that this frame's own Length() does not
      // count.
      if (auto* d = dynamic_cast<const DataFrame*>(f); d && !d->ContentType) ++total;
    }
  }
  std::string buf;
  buf.reserve(total);
  for (const Frame* f : frames) {
    auto* d = conn.extendedData ? dynamic_cast<const DataFrame*>(f) : nullptr;
    if (d && !d->ContentType) {
      // The frames are const, so the content type is set on a copy. Its payload still shares the
      // original buffer. Frames that already have a content type keep theirs.
      DataFrame extended = *d;
      extended.ContentType = 0;
      extended.MarshalAppend(buf);
    } else {
      f->MarshalAppend(buf);
    }
  }
  auto writeCtx = platform::WithTimeout(ctx, kWriteTimeout);
  auto st = conn.transport->Write(writeCtx, MessageType::kBinary, buf);
  writeCtx.Cancel();
  return st;
}

// --- Reading one frame off a byte stream ---

Result<std::string> readFrame(ByteReader& r) {
  std::string frame(1, '\0');
  if (auto st = r.ReadFull(frame.data(), 1); !st) return Fail(st.error());
  const auto type = static_cast<FrameType>(static_cast<unsigned char>(frame[0]));
  size_t headerSize = 0;
  switch (type) {
    case FrameTypeDrain: headerSize = 4; break;
    case FrameTypeDeauth:
    case FrameTypePing:
    case FrameTypePong: headerSize = 1; break;
    case FrameTypeEndOfData: headerSize = 3; break;
    case FrameTypeAck:
    case FrameTypeData:
    case FrameTypeEstabStream:
    case FrameTypeEndOfDataWithReason:
    case FrameTypeExtendedData: headerSize = 6; break;
    // Without a known header size the start of the next frame cannot be found, so this is an error
    // here, while decodeFrames can take the rest of its message as an UnsupportedFrame.
    default: return Fail("dgw: unsupported HTTP stream frame type " + ToString(type));
  }
  frame.resize(headerSize);
  if (headerSize > 1) {
    if (auto st = r.ReadFull(frame.data() + 1, headerSize - 1); !st) return Fail(st.error());
  }
  // Headers of 1 or 3 bytes have no length field, so the frame is already complete.
  if (headerSize < 4) return frame;

  // The length is the last three header bytes: offset 1 for a drain frame, offset 3 for the kinds
  // with a stream number.
  const uint32_t length = uint24LE(std::string_view(frame).substr(headerSize - 3));
  const std::string l = std::to_string(length);
  // Refuses impossible lengths before waiting for a body. The limits match those in Unmarshal: two
  // ack bytes for data, one more for extended data.
  switch (type) {
    case FrameTypeDrain:
      if (length != 1) return Fail("dgw: invalid drain frame length " + l);
      break;
    case FrameTypeAck:
      if (length != 2) return Fail("dgw: invalid ack frame length " + l);
      break;
    case FrameTypeData:
      if (length < 2) return Fail("dgw: invalid data frame length " + l);
      break;
    case FrameTypeExtendedData:
      if (length < 3) return Fail("dgw: invalid extended data frame length " + l);
      break;
    // The remaining kinds pass with any length, so a zero length in an EndOfDataWithReason frame
    // is only refused later, by its Unmarshal.
    default: break;
  }
  // The 24-bit length bounds this buffer at 16 MiB plus the header. Resizing keeps the header
  // bytes already read, and the body goes in behind them.
  frame.resize(headerSize + length);
  if (length > 0) {
    if (auto st = r.ReadFull(frame.data() + headerSize, length); !st) return Fail(st.error());
  }
  return frame;
}

}  // namespace parlox::dgw
