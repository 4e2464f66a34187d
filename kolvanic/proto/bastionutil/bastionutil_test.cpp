/*
 * Pins the wire format of the generated schemas and the version checks of the wrapping code. The
 * Schemas tests compare serialized records with expected hex, feed in field numbers the schemas
 * leave out, and check how oneof groups behave. The Bastionutil tests round-trip one record and
 * then send missing, wrong and right versions through a table of decode routes. Most cases are
 * table rows holding a lambda, with SCOPED_TRACE naming the row that fails.
 */
#include "kolvanic/proto/bastionutil/bastionutil.h"

#include <gtest/gtest.h>

#include <functional>

#include "kolvanic/proto/oxBastionApplication/OXBastionApplication.pb.h"
#include "kolvanic/proto/oxMultiDevice/OXMultiDevice.pb.h"

namespace kolvanic::proto::bastionutil {
namespace {

using CA = OXConsumerApplication::ConsumerApplication;
using namespace std::string_literals;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xff held in a signed char would give a negative
  // index into digits. The byte 0x6a becomes digits[6] and digits[10], so "6a".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A key with only its id set. Key("x") serializes to 1a 01 78, a run of bytes that recurs in the
// expected values below.
OXCommon::MessageKey Key(const std::string& id) {
  OXCommon::MessageKey k;
  k.set_id(id);
  return k;
}

// Checks field numbers and types through the bytes they produce. A tag is the field number times 8
// plus the wire type, which is 0 for a varint and 2 for data with a length. So 10 is field 2 as a
// varint, and 1a is field 3 followed by a length. A renumbered field changes the tag and fails its
// row.
TEST(Schemas, WireBytesOfWhatTheCoreWrites) {
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string want;  // hex
  };
  const std::vector<Case> cases = {
      {"message key", [] {
         OXCommon::MessageKey k;
         k.set_remotejid("a");
         k.set_fromme(true);
         k.set_id("x");
         k.set_participant("p");
         return k.SerializeAsString();
       }, "0a 01 61 10 01 1a 01 78 22 01 70"},
      {"text content", [] {
         CA c;
         // Every enclosing message adds a tag and a length: the text field takes 4 bytes, and the
         // messages around it have lengths 4, 6 and 8 from the inside out.
         c.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");
         return c.SerializeAsString();
       }, "0a 08 0a 06 0a 04 0a 02 68 69"},
      {"reaction", [] {
         CA::ReactionMessage r;
         *r.mutable_key() = Key("x");
         r.set_text("ok");
         // The timestamp is field 4 here (tag 20), while the edit below has its timestamp in field
         // 3 (tag 18).
         r.set_sendertimestampms(5);
         return r.SerializeAsString();
       }, "0a 03 1a 01 78 12 02 6f 6b 20 05"},
      {"edit", [] {
         CA::EditMessage e;
         *e.mutable_key() = Key("x");
         e.mutable_message()->set_text("n");
         e.set_timestampms(7);
         return e.SerializeAsString();
       }, "0a 03 1a 01 78 12 03 0a 01 6e 18 07"},
      {"unsend", [] {
         // Application data is field 2 of the payload, hence the tag 12 where the text content
         // above has 0a.
         CA c;
         *c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key() = Key("x");
         return c.SerializeAsString();
       }, "0a 09 12 07 0a 05 0a 03 1a 01 78"},
      {"document message", [] {
         CA::DocumentMessage d;
         // An empty payload that was set explicitly is still written, as 0a 00. Together with the
         // version, 10 01, it makes the wrapper's length of 4.
         d.mutable_document()->set_payload("");
         d.mutable_document()->set_version(1);
         d.set_filename("f");
         return d.SerializeAsString();
       }, "0a 04 0a 00 10 01 12 01 66"},
      {"media integral", [] {
         OXMediaTransport::OXMediaTransport m;
         auto* i = m.mutable_integral();
         // Four strings of 3 bytes each and a varint field of 2 bytes add up to 14, the length 0e.
         i->set_filesha256("a");
         i->set_mediakey("b");
         i->set_fileencsha256("c");
         i->set_directpath("d");
         i->set_mediakeytimestamp(9);
         return m.SerializeAsString();
       }, "0a 0e 0a 01 61 12 01 62 1a 01 63 22 01 64 28 09"},
      {"media ancillary", [] {
         OXMediaTransport::OXMediaTransport m;
         auto* a = m.mutable_ancillary();
         a->set_filelength(3);
         a->set_mimetype("m");
         // Width comes before height in the thumbnail, as fields 3 and 4 (tags 18 and 20), the
         // reverse of the image, video and sticker ancillaries below.
         a->mutable_thumbnail()->set_thumbnailwidth(4);
         a->mutable_thumbnail()->set_thumbnailheight(5);
         a->set_objectid("o");
         return m.SerializeAsString();
       }, "12 0e 08 03 12 01 6d 1a 04 18 04 20 05 22 01 6f"},
      {"image height and width are 1 and 2", [] {
         OXMediaTransport::ImageTransport t;
         // Height and width get different values in these three cases, so that swapped field
         // numbers would show in the bytes.
         t.mutable_ancillary()->set_height(1);
         t.mutable_ancillary()->set_width(2);
         return t.SerializeAsString();
       }, "12 04 08 01 10 02"},
      {"video height and width are 4 and 5", [] {
         OXMediaTransport::VideoTransport t;
         t.mutable_ancillary()->set_height(1);
         t.mutable_ancillary()->set_width(2);
         return t.SerializeAsString();
       }, "12 04 20 01 28 02"},
      {"sticker height and width are 2 and 3", [] {
         OXMediaTransport::StickerTransport t;
         t.mutable_ancillary()->set_height(1);
         t.mutable_ancillary()->set_width(2);
         return t.SerializeAsString();
       }, "12 04 10 01 18 02"},
      {"gif playback absent", [] {
         OXMediaTransport::VideoTransport t;
         // Calling the mutable accessor is enough to make the submessage present, so it is written
         // with length 0 although nothing in it is set.
         t.mutable_ancillary();
         return t.SerializeAsString();
       }, "12 00"},
      {"gif playback false", [] {
         OXMediaTransport::VideoTransport t;
         // The field tracks presence: an explicit false is written as 18 00 and stays distinct
         // from the absent case above.
         t.mutable_ancillary()->set_gifplayback(false);
         return t.SerializeAsString();
       }, "12 02 18 00"},
      {"gif playback true", [] {
         OXMediaTransport::VideoTransport t;
         t.mutable_ancillary()->set_gifplayback(true);
         return t.SerializeAsString();
       }, "12 02 18 01"},
      {"document written with an empty ancillary", [] {
         OXMediaTransport::DocumentTransport t;
         // Both levels are created without content. The inner 0a 00 gives the integral its length
         // of 2, and the empty ancillary follows as 12 00.
         t.mutable_integral()->mutable_transport();
         t.mutable_ancillary();
         return t.SerializeAsString();
       }, "0a 02 0a 00 12 00"},
      {"reply and album metadata", [] {
         OXMsgApplication::MessageApplication::Metadata m;
         m.mutable_quotedmessage()->set_stanzaid("s");
         m.mutable_quotedmessage()->set_participant("p");
         // The group fields are 13, 14 and 15: 13 times 8 plus 2 is 6a, and the two varints have
         // the tags 70 and 78. Field 15 is the last number whose tag fits in one byte.
         m.set_groupid("g");
         m.set_groupsize(2);
         m.set_groupindex(1);
         return m.SerializeAsString();
       }, "52 06 0a 01 73 1a 01 70 6a 01 67 70 02 78 01"},
      {"audio push-to-talk", [] {
         CA::AudioMessage a;
         a.set_ptt(true);
         return a.SerializeAsString();
       }, "10 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.bytes()), c.want);
  }
}

// Makes sure that certain field numbers remain undefined in the schemas. Each row holds one varint
// field under such a number: 28 07, for example, is field 5 with the value 7. Defining a field
// with that number and type would make the parser recognize it and fail the row.
TEST(Schemas, NumbersFromTheGapsStayUnknownFields) {
  struct Case {
    std::string name;
    // Returning the base Message lets one loop parse and inspect records of different types
    // through reflection.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"transport payload field 2", [] { return std::make_unique<OXMsgTransport::MessageTransport::Payload>(); }, "\x10\x05"s},
      {"ancillary field 1", [] { return std::make_unique<OXMsgTransport::MessageTransport::Protocol::Ancillary>(); }, "\x08\x01"s},
      {"device list metadata field 5", [] { return std::make_unique<OXMsgTransport::DeviceListMetadata>(); }, "\x28\x07"s},
      {"application metadata field 4", [] { return std::make_unique<OXMsgApplication::MessageApplication::Metadata>(); },
       "\x20\x03"s},
      {"ephemeral setting field 1", [] { return std::make_unique<OXMsgApplication::MessageApplication::EphemeralSetting>(); },
       "\x08\x09"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    // Unknown fields do not make parsing fail, so success here proves nothing about the schema;
    // the count below does.
    ASSERT_TRUE(m->ParseFromString(c.bytes));
    EXPECT_GT(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    // Unknown fields are kept and written back, so a record passes through unchanged even when the
    // schema cannot name its content.
    EXPECT_EQ(m->SerializeAsString(), c.bytes);
  }
}

TEST(Schemas, OneOfGroupsHoldAtMostOneMember) {
  // A sub-protocol payload with only its future-proof marker has no member.
  OXMsgApplication::MessageApplication::SubProtocolPayload sub;
  sub.set_futureproof(OXCommon::IGNORE);
  OXMsgApplication::MessageApplication::SubProtocolPayload back;
  ASSERT_TRUE(back.ParseFromString(sub.SerializeAsString()));
  // The future-proof marker lies outside the oneof, so it survives the round trip while the case
  // stays unset.
  EXPECT_EQ(back.subProtocol_case(), OXMsgApplication::MessageApplication::SubProtocolPayload::SUBPROTOCOL_NOT_SET);
  EXPECT_EQ(back.futureproof(), OXCommon::IGNORE);

  // Setting a second member of the ephemeral group drops the first, also on the wire.
  OXMsgApplication::MessageApplication::Metadata m;
  m.mutable_chatephemeralsetting()->set_ephemeralexpiration(60);
  m.set_ephemeralsharedsecret("s");
  EXPECT_FALSE(m.has_chatephemeralsetting());
  OXMsgApplication::MessageApplication::Metadata parsed;
  ASSERT_TRUE(parsed.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(parsed.ephemeral_case(), OXMsgApplication::MessageApplication::Metadata::kEphemeralSharedSecret);
  // Reading a member that is not the active one gives its default, so the 60 set earlier is gone
  // rather than hidden.
  EXPECT_EQ(parsed.chatephemeralsetting().ephemeralexpiration(), 0u);
}

// Follows one record through Marshal, the message field that carries the wrapper, and the matching
// Decode overload. The version given to Marshal has to be 1, since that is what the overload
// expects.
TEST(Bastionutil, MarshalThenUnmarshal) {
  OXMediaTransport::ImageTransport image;
  image.mutable_ancillary()->set_height(10);
  auto wrapped = Marshal(image, 1);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->version(), 1);
  EXPECT_EQ(wrapped->payload(), image.SerializeAsString());
  CA::ImageMessage message;
  *message.mutable_image() = *wrapped;
  auto back = Decode(message);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->ancillary().height(), 10u);
}

// Runs the same version cases through each decode route. Rows for the transport and media helpers
// place the wrapper in the field the helper reads; the others call Unmarshal directly.
TEST(Bastionutil, VersionChecksOfEveryLayer) {
  struct Layer {
    std::string name;
    int32_t expected;
    std::string record;
    std::function<platform::Status(const OXCommon::SubProtocol*)> decode;
  };
  // Drops the decoded record and keeps only success or error, so that routes with different result
  // types fit the one signature in Layer.
  auto status = [](const auto& r) -> platform::Status {
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
  const std::vector<Layer> layers = {
      {"duduvuzi application", 2, "OXMsgApplication.MessageApplication",
       [&](const OXCommon::SubProtocol* s) {
         OXMsgTransport::MessageTransport::Payload p;
         // For a null wrapper the field stays unset, which exercises the absent branch of the
         // helper itself.
         if (s) *p.mutable_applicationpayload() = *s;
         return status(DecodeDV(p));
       }},
      {"yelvo application", 3, "YelvobastionTransportPayload.TransportPayload",
       [&](const OXCommon::SubProtocol* s) {
         OXMsgTransport::MessageTransport::Payload p;
         if (s) *p.mutable_applicationpayload() = *s;
         return status(DecodeYV(p));
       }},
      {"consumer", 1, "OXConsumerApplication.ConsumerApplication",
       [&](const OXCommon::SubProtocol* s) { return status(Unmarshal<CA>(s, 1)); }},
      {"bastion", 1, "OXBastionApplication.Bastion",
       [&](const OXCommon::SubProtocol* s) { return status(Unmarshal<OXBastionApplication::Bastion>(s, 1)); }},
      {"multi-device", 1, "OXMultiDevice.MultiDevice",
       [&](const OXCommon::SubProtocol* s) { return status(Unmarshal<OXMultiDevice::MultiDevice>(s, 1)); }},
      {"image", 1, "OXMediaTransport.ImageTransport",
       [&](const OXCommon::SubProtocol* s) {
         CA::ImageMessage m;
         if (s) *m.mutable_image() = *s;
         return status(Decode(m));
       }},
      {"sticker", 1, "OXMediaTransport.StickerTransport",
       [&](const OXCommon::SubProtocol* s) {
         CA::StickerMessage m;
         if (s) *m.mutable_sticker() = *s;
         return status(Decode(m));
       }},
      {"video", 1, "OXMediaTransport.VideoTransport",
       [&](const OXCommon::SubProtocol* s) {
         CA::VideoMessage m;
         if (s) *m.mutable_video() = *s;
         return status(Decode(m));
       }},
      {"audio", 1, "OXMediaTransport.AudioTransport",
       [&](const OXCommon::SubProtocol* s) {
         CA::AudioMessage m;
         if (s) *m.mutable_audio() = *s;
         return status(Decode(m));
       }},
      {"document", 1, "OXMediaTransport.DocumentTransport",
       [&](const OXCommon::SubProtocol* s) {
         CA::DocumentMessage m;
         if (s) *m.mutable_document() = *s;
         return status(Decode(m));
       }},
  };
  for (const auto& l : layers) {
    SCOPED_TRACE(l.name);
    const std::string expected = " (expected " + std::to_string(l.expected) + ")";
    // No version at all, and no wrapper at all, read as version 0.
    OXCommon::SubProtocol unversioned;
    unversioned.set_payload("");
    // The element type is spelled out because a list of a pointer and nullptr has no single type
    // to deduce.
    for (const OXCommon::SubProtocol* s : std::vector<const OXCommon::SubProtocol*>{&unversioned, nullptr}) {
      auto st = l.decode(s);
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(platform::Is(st.error(), ErrUnsupportedVersion));
      EXPECT_EQ(st.error().Text(), "unsupported subprotocol version 0 in " + l.record + expected);
    }
    OXCommon::SubProtocol wrong;
    // For the duduvuzi row this is version 3, which DecodeYV accepts from the same field, so the
    // row also shows that the two envelopes are told apart.
    wrong.set_version(l.expected + 1);
    auto st = l.decode(&wrong);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "unsupported subprotocol version " + std::to_string(l.expected + 1) + " in " + l.record + expected);
    // The right version without a payload is an empty record.
    OXCommon::SubProtocol empty;
    empty.set_version(l.expected);
    EXPECT_TRUE(l.decode(&empty).has_value());
  }
  // Bytes that are not the record fail after the version check.
  OXCommon::SubProtocol garbage;
  garbage.set_version(1);
  // Each of these bytes has its continuation bit set, so the first tag never ends and parsing has
  // to fail. Version 1 matches, which rules out the version check as the cause.
  garbage.set_payload("\xff\xff\xff");
  EXPECT_FALSE(Unmarshal<CA>(&garbage, 1).has_value());
}

}  // namespace
}  // namespace kolvanic::proto::bastionutil
