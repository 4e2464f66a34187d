/*
 * Pins the gateway frame codec to exact bytes: encoding, decoding, text forms, error texts,
 * splitting a message into frames, cutting one frame from a byte stream and packing frames into
 * one write. Wire bytes are spelled as spaced hex, turned into raw strings by Hex and back by
 * ToHex, so a mismatch prints readable bytes. The table tests let CheckFrameType choose the frame
 * from the first byte and then call Unmarshal, which returns the bytes after the frame. Two
 * doubles replace the network: a reader over a fixed string and a transport that records what is
 * written.
 */
#include "parlox/dgw/frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <sstream>

namespace parlox::dgw {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

std::string ToHex(std::string_view b) {
  std::string out;
  char tmp[4];
  for (unsigned char c : b) {
    std::snprintf(tmp, sizeof tmp, out.empty() ? "%02X" : " %02X", c);
    out += tmp;
  }
  return out;
}

template <class F>
std::shared_ptr<Frame> Make(F f) {
  return std::make_shared<F>(std::move(f));
}

struct EncodeCase {
  std::string name;
  std::shared_ptr<Frame> frame;
  std::string hex;
  std::string text;
};

TEST(Frames, EncodeDecodeAndTextForms) {
  // First case, byte by byte: 0D is the type, 34 12 the stream id 0x1234 with its low byte first,
  // 02 00 00 the length 2 in three bytes, and 05 80 the ack id 5 with the top bit set because an
  // ack is required. The extended form adds one content type byte after that, so its length is 3.
  const std::vector<EncodeCase> cases = {
      {"data empty payload", Make(DataFrame(0x1234, "", true, 5)), "0D 34 12 02 00 00 05 80",
       "DataFrame{StreamID: 4660, AckID: 5, RequiresAck: true, Payload: }"},
      {"extended data", Make(DataFrame(0x1234, "", true, 5, 7)), "11 34 12 03 00 00 05 80 07",
       "DataFrame{StreamID: 4660, AckID: 5, RequiresAck: true, Payload: }"},
      {"data json payload", Make(DataFrame(1, R"({"a":1})", false, 2)),
       "0D 01 00 09 00 00 02 00 7B 22 61 22 3A 31 7D",
       R"(DataFrame{StreamID: 1, AckID: 2, RequiresAck: false, Payload: {"a":1}})"},
      {"data binary payload", Make(DataFrame(2, std::string("\xff\x00", 2), false, 0)),
       "0D 02 00 04 00 00 00 00 FF 00", "DataFrame{StreamID: 2, AckID: 0, RequiresAck: false, Payload: /wA}"},
      {"data brace but not utf-8", Make(DataFrame(2, "{\xff", false, 0)), "0D 02 00 04 00 00 00 00 7B FF",
       "DataFrame{StreamID: 2, AckID: 0, RequiresAck: false, Payload: e/8}"},
      {"ack full 16-bit id", Make(AckFrame(0x0102, 0x8001)), "0C 02 01 02 00 00 01 80",
       "AckFrame{StreamID: 258, AckID: 32769}"},
      {"establish", Make(EstablishStreamFrame(3, "{}")), "0F 03 00 02 00 00 7B 7D",
       "OpenFrame{StreamID: 3, Parameters: {}}"},
      {"end of data", Make(EndOfDataFrame(5)), "0E 05 00", "EndOfDataFrame{StreamID: 5}"},
      {"end of data with reason", Make(EndOfDataWithReasonFrame(5, EndOfDataReasonStreamError)),
       "10 05 00 01 00 00 03", "EndOfDataWithReasonFrame{StreamID: 5, Reason: 3}"},
      {"drain", Make(DrainFrame(DrainReasonMaxConnectionAgeExceeded)), "03 01 00 00 05",
       "DrainFrame{Reason: MaxConnectionAgeExceeded}"},
      {"drain unnamed reason", Make(DrainFrame(static_cast<DrainReason>(6))), "03 01 00 00 06",
       "DrainFrame{Reason: DrainReason(6)}"},
      {"ping", Make(PingFrame()), "09", "PingFrame{}"},
      {"pong", Make(PongFrame()), "0A", "PongFrame{}"},
      {"deauth", Make(DeauthFrame()), "04", "DeauthFrame{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A buffer that is not empty shows that MarshalAppend adds to the end and leaves earlier bytes
    // alone; the 6 below is the length of this prefix.
    std::string buf = "prefix";
    c.frame->MarshalAppend(buf);
    EXPECT_EQ(ToHex(buf.substr(6)), c.hex);
    EXPECT_EQ(buf.substr(0, 6), "prefix");
    EXPECT_EQ(c.frame->Length(), buf.size() - 6);
    EXPECT_EQ(c.frame->String(), c.text);

    // Decoding the encoding (with a trailing byte) gives the same frame back.
    Bytes wire(buf.substr(6) + "\x09");
    auto decodedAny = CheckFrameType(wire[0]);
    Frame* decoded = &AsFrame(decodedAny);
    auto rest = decoded->Unmarshal(wire);
    ASSERT_TRUE(rest.has_value()) << rest.error().Text();
    EXPECT_EQ(ToHex(rest->view()), "09");
    EXPECT_EQ(decoded->String(), c.text);
    // Encoding again catches fields the text leaves out: the first two cases print the same text
    // although one carries content type 7.
    std::string again;
    decoded->MarshalAppend(again);
    EXPECT_EQ(ToHex(again), c.hex);
  }
}

// The ack id shares its 16 bits with the RequiresAck flag, which takes the top one. Encoding
// 0x8001 without the flag therefore writes 01 00, and decoding FF FF gives the id 0x7FFF with the
// flag set.
TEST(Frames, DataAckIDKeepsFifteenBits) {
  std::string buf;
  DataFrame(1, "", false, 0x8001).MarshalAppend(buf);
  EXPECT_EQ(ToHex(buf.substr(6, 2)), "01 00");

  Bytes wire(Hex("0D 01 00 02 00 00 FF FF"));
  DataFrame d;
  ASSERT_TRUE(d.Unmarshal(wire).has_value());
  EXPECT_EQ(d.AckID, 0x7FFF);
  EXPECT_TRUE(d.RequiresAck);
  EXPECT_FALSE(d.ContentType.has_value());
}

// Compares addresses, not just contents: the payload must begin at offset 9 of the message, after
// eight bytes of type, id, length and ack field and one of content type. A decoder that copied the
// payload would fail here.
TEST(Frames, DecodedPayloadPointsIntoMessage) {
  Bytes wire(Hex("11 07 00 05 00 00 00 00 2A 61 62"));
  DataFrame d;
  ASSERT_TRUE(d.Unmarshal(wire).has_value());
  EXPECT_EQ(d.StreamID, 7);
  EXPECT_EQ(d.ContentType, std::optional<uint8_t>(0x2A));
  EXPECT_EQ(d.Payload.view(), "ab");
  EXPECT_EQ(d.Payload.data(), wire.data() + 9);
}

// The declared length 3 covers the reason 07 and two more bytes, AA BB, which are passed over; the
// 09 behind them is left for the next frame.
TEST(Frames, EndOfDataWithReasonSkipsExtraBytes) {
  Bytes wire(Hex("10 05 00 03 00 00 07 AA BB 09"));
  EndOfDataWithReasonFrame f;
  auto rest = f.Unmarshal(wire);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(ToHex(rest->view()), "09");
  EXPECT_EQ(f.GetReason(), EndOfDataReasonUpstreamException);
  EXPECT_EQ(EndOfDataFrame(5).GetReason(), EndOfDataReasonUnknown);
}

TEST(Frames, DecodeErrors) {
  // Two kinds of failure are told apart: bytes that run out, and a declared length that does not
  // suit the type. An ack declaring 3 instead of 2 is unnatural, while one declaring 2 with a
  // single byte behind it is too short. For data frames the length also counts the ack field, so a
  // declared 1 cannot hold it and is reported as a short payload.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"03 01 00 00", "input too short for DrainFrame"},
      {"03 02 00 00 05", "unnatural DrainFrame"},
      {"0C 01 00 02 00 00 01", "input too short for AckFrame"},
      {"0C 01 00 03 00 00 01 00", "unnatural AckFrame"},
      {"0D 01 00 02 00 00 00", "input too short for DataFrame"},
      {"0D 01 00 01 00 00 00 00", "input too short for DataFrame payload"},
      {"11 01 00 02 00 00 00 00 00", "input too short for DataFrame payload"},
      {"0D 01 00 05 00 00 00 00 61", "input too short for DataFrame payload"},
      {"0D 01 00 FF FF FF 00 00 61", "input too short for DataFrame payload"},
      {"0E 01", "input too short for EndOfDataFrame"},
      {"0F 01 00 00 00", "input too short for OpenFrame"},
      {"0F 01 00 05 00 00 7B 7D", "input too short for OpenFrame payload"},
      {"0F 01 00 00 00 00", "invalid JSON in OpenFrame parameters"},
      {"0F 01 00 02 00 00 7B 61", "invalid JSON in OpenFrame parameters"},
      {"10 01 00 01 00 00", "input too short for EndOfDataWithReasonFrame"},
      {"10 01 00 00 00 00 03", "unnatural EndOfDataWithReasonFrame"},
      {"10 01 00 FF FF FF 03", "input too short for EndOfDataWithReasonFrame payload"},
  };
  for (const auto& [hex, want] : cases) {
    SCOPED_TRACE(hex);
    Bytes wire(Hex(hex));
    auto frame = CheckFrameType(wire[0]);
    auto rest = AsFrame(frame).Unmarshal(wire);
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().Text(), want);
  }
}

TEST(Frames, TypeAndReasonNames) {
  EXPECT_EQ(ToString(static_cast<FrameType>(11)), "FrameType(11)");
  EXPECT_EQ(ToString(static_cast<FrameType>(0)), "FrameType(0)");
  EXPECT_EQ(ToString(FrameTypeExtendedData), "FrameTypeExtendedData");
  EXPECT_EQ(ToString(FrameTypeSmallAck), "FrameTypeSmallAck");
  EXPECT_EQ(ToString(static_cast<EndOfDataReason>(10)), "EndOfDataReason(10)");
  EXPECT_EQ(ToString(EndOfDataReasonEndpointRegistrationFailed), "EndpointRegistrationFailed");
  EXPECT_EQ(ToString(static_cast<DrainReason>(6)), "DrainReason(6)");
  EXPECT_EQ(ToString(DrainReasonELB), "ELB");

  UnsupportedFrame u;
  u.Raw = Hex("07 FF");
  EXPECT_EQ(u.String(), "UnsupportedFrame{Raw: B/8}");
}

TEST(Frames, DecodeMessage) {
  std::vector<std::string> seen;
  auto collect = [&](AnyFrame f) { seen.push_back(AsFrame(f).String()); };

  // The second frame's length 3 is two ack bytes and a lone opening brace. That payload is printed
  // as text, not base64, so the expected string ends in the brace and then the frame's own closing
  // one.
  ASSERT_TRUE(decodeFrames(Bytes(Hex("0C 01 00 02 00 00 03 00  0D 01 00 03 00 00 00 80 7B")), collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"AckFrame{StreamID: 1, AckID: 3}",
                                            "DataFrame{StreamID: 1, AckID: 0, RequiresAck: true, Payload: {}"}));

  // An unknown type takes the rest of the message.
  seen.clear();
  ASSERT_TRUE(decodeFrames(Bytes(Hex("09  07 01 02  0A")), collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"PingFrame{}", "UnsupportedFrame{Raw: BwECCg}"}));

  // A broken frame stops the message; what came before it was handed on.
  seen.clear();
  // The ack needs eight bytes and six are left, so the final 0A is part of the broken frame and
  // gives no second pong.
  auto st = decodeFrames(Bytes(Hex("0A  0C 01 00 02 00  0A")), collect);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "input too short for AckFrame");
  EXPECT_EQ(seen, (std::vector<std::string>{"PongFrame{}"}));
}

class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  platform::Status ReadFull(char* dst, size_t n) override {
    if (s_.size() - pos_ < n) {
      pos_ = s_.size();
      return platform::Fail("unexpected EOF");
    }
    s_.copy(dst, n, pos_);
    pos_ += n;
    return platform::Ok();
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(Frames, ReadFrame) {
  struct Case {
    std::string in, frame, err;
  };
  // Successful inputs may carry spare bytes, which must stay unread. The length errors come from
  // inputs that stop right after the header: were the payload read before the length is checked,
  // they would report an unexpected EOF instead.
  const std::vector<Case> cases = {
      {"0E 05 00 FF", "0E 05 00", ""},
      {"09 09", "09", ""},
      {"03 01 00 00 05 09", "03 01 00 00 05", ""},
      {"0C 01 00 02 00 00 01 80", "0C 01 00 02 00 00 01 80", ""},
      {"0D 01 00 03 00 00 00 80 61 62", "0D 01 00 03 00 00 00 80 61", ""},
      {"10 01 00 00 00 00 0E", "10 01 00 00 00 00", ""},
      {"0F 01 00 02 00 00 7B 7D", "0F 01 00 02 00 00 7B 7D", ""},
      {"0C 01 00 03 00 00", "", "dgw: invalid ack frame length 3"},
      {"03 02 00 00", "", "dgw: invalid drain frame length 2"},
      {"0D 01 00 01 00 00", "", "dgw: invalid data frame length 1"},
      {"11 01 00 02 00 00", "", "dgw: invalid extended data frame length 2"},
      {"07", "", "dgw: unsupported HTTP stream frame type FrameTypeSmallAck"},
      {"0B", "", "dgw: unsupported HTTP stream frame type FrameType(11)"},
      {"0F 01 00 02 00 00 7B", "", "unexpected EOF"},
      {"0D 01", "", "unexpected EOF"},
      {"", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StringReader r(Hex(c.in));
    auto got = readFrame(r);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(ToHex(*got), c.frame);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

class RecordingTransport : public connectionTransport {
 public:
  platform::Status Close(int, std::string_view) override { return platform::Ok(); }
  platform::Status CloseNow() override { return platform::Ok(); }
  platform::Result<platform::websocket::Message> Read(const platform::Context&) override {
    return platform::Fail("not readable");
  }
  platform::Status Write(const platform::Context& ctx, MessageType type, std::string_view data) override {
    std::lock_guard lock(mu);
    // Checked on every write: the tests pass a background context, so the deadline has to come
    // from writeFrames.
    EXPECT_EQ(type, MessageType::kBinary);
    EXPECT_TRUE(ctx.Deadline().has_value());
    writes.emplace_back(data);
    if (fail) return platform::Fail("broken pipe");
    return platform::Ok();
  }
  std::mutex mu;
  std::vector<std::string> writes;
  bool fail = false;
};

// The connection's second field, not the frame, decides the wire form of data. The extended
// message declares 4 instead of 3 because the added content type byte counts towards the length.
TEST(Frames, WriteFramesPacksOneMessage) {
  auto t = std::make_shared<RecordingTransport>();
  EstablishStreamFrame est(4, "{}");
  DataFrame data(4, "x", true, 0);
  ASSERT_TRUE(writeFrames(platform::Background(), connection{t, false}, {&est, &data}));
  ASSERT_TRUE(writeFrames(platform::Background(), connection{t, true}, {&data}));
  ASSERT_EQ(t->writes.size(), 2u);
  EXPECT_EQ(ToHex(t->writes[0]), "0F 04 00 02 00 00 7B 7D 0D 04 00 03 00 00 00 80 78");
  // An HTTP-stream connection sends the extended form with content type 0.
  EXPECT_EQ(ToHex(t->writes[1]), "11 04 00 04 00 00 00 80 00 78");
  // The caller's frame is unchanged, so the same object can go out on either kind of connection.
  EXPECT_FALSE(data.ContentType.has_value());

  t->fail = true;
  auto st = writeFrames(platform::Background(), connection{t, false}, {&data});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "broken pipe");
}

}  // namespace
}  // namespace parlox::dgw
