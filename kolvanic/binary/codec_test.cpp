/*
 * Pins the node codec from both sides: exact wire bytes out of Marshal, values and error texts out
 * of Unmarshal, and flag handling and inflation in Unpack. The encode and decode helpers carry the
 * round trips, so most tests compare a literal byte list or a whole node rather than single
 * fields. Malformed input goes straight to Unmarshal, without a flag byte. The last test reads
 * frames from a directory named by an environment variable and fails when that variable is unset.
 */
#include "kolvanic/binary/codec.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/binary/token/token.h"
#include "testkit/compress.h"

namespace kolvanic::binary {

// GoogleTest finds this through argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stay outside the one below. A failed comparison then prints the node as
// text.
void PrintTo(const Node& n, std::ostream* os) { *os << n.String(); }

namespace {

using ::testing::HasSubstr;
using types::JID;

const std::string kDefault(types::DefaultUserServer);
const std::string kGroup(types::GroupServer);

// Takes ints so that values above 127 can be listed without a narrowing error; zero bytes are
// kept, which a plain string literal would cut off.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(char(b));
  return out;
}

// An ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
// empty string returned, and the caller carries on.
std::string encode(const Node& n) {
  auto out = Marshal(n);
  EXPECT_TRUE(out) << (out ? "" : out.error().Text());
  return out ? *out : "";
}

// Takes a whole frame, flag byte included, as encode returns it. A node that fails to decode is
// recorded as a failure and comes back empty.
Node decode(const std::string& wire) {
  auto body = Unpack(wire);
  EXPECT_TRUE(body);
  auto n = Unmarshal(*body);
  EXPECT_TRUE(n) << (n ? "" : n.error().Text());
  return n ? *n : Node{};
}

// The byte lists in the later tests rest on these positions: 236, 121 stands for "5" because entry
// 121 of dictionary 0 is "5". The last two lines step just past the four dictionaries and past an
// index of one byte.
TEST(Tokens, Dictionaries) {
  EXPECT_EQ(token::SingleByteTokens[3], types::DefaultUserServer);
  EXPECT_EQ(token::SingleByteTokens[28], types::GroupServer);
  EXPECT_EQ(token::SingleByteTokens[118], "lid");
  EXPECT_EQ(token::SingleByteTokens[204], "zdr");
  EXPECT_EQ(*token::GetDoubleToken(0, 0), "read-self");
  EXPECT_EQ(*token::GetDoubleToken(0, 121), "5");
  EXPECT_EQ(*token::GetDoubleToken(3, 3), "1314");
  EXPECT_EQ(token::GetDoubleToken(4, 1).error().Text(), "index out of double byte token bounds 4-1");
  EXPECT_EQ(token::GetDoubleToken(1, 256).error().Text(), "index out of double byte token index 1 bounds 256");
}

// Each value as the content of an "iq" node: 0 (flag), 248, 2, 25 ("iq"), then the item.
TEST(Codec, ValueForms) {
  const std::string prefix = B({0, 248, 2, 25});
  const std::string d127(127, '7'), d128(128, '7');
  // 127 digits need 64 bytes: 63 bytes of 0x77 hold 126 digits, and 0x7F holds the last one plus
  // the padding value 15. The 0x80 bit marks the odd count.
  std::string packed127 = B({255, 0x80 | 64});
  for (int i = 0; i < 63; ++i) packed127 += char(0x77);
  packed127 += char(0x7F);
  struct Case {
    std::string name;
    NodeContent value;
    std::string item;
    bool lossless = true;  // decodes back to the same value
  };
  // In "123-4" the dash packs as 10 and the final 4 is padded with 15, giving 0x12 0x3A 0x4F.
  // Lengths move from one byte (252) to three (253) at 256, and to four (254) at 2^20, which no
  // longer fits in 20 bits. A lossy case loses something on the wire: agent 2 of a default address
  // is not written, and device 258 is cut to its low byte, 2.
  const std::vector<Case> cases = {
      {"token", std::string("id"), B({8})},
      {"double-byte token", std::string("paid_convo_ts"), B({238, 3})},
      {"nibble odd", std::string("123-4"), B({255, 0x83, 0x12, 0x3A, 0x4F})},
      {"nibble even", std::string("1.56"), B({255, 0x02, 0x1B, 0x56})},
      {"empty text", std::string(""), B({255, 0})},
      {"hex", std::string("ABC"), B({251, 0x82, 0xAB, 0xCF})},
      {"lower hex raw", std::string("abc"), B({252, 3, 'a', 'b', 'c'}), false},
      {"127 digits packed", d127, packed127},
      {"128 digits raw", d128, B({252, 128}) + d128, false},
      {"bytes 255", Bytes{std::string(255, 'x')}, B({252, 255}) + std::string(255, 'x')},
      {"bytes 256", Bytes{std::string(256, 'x')}, B({253, 0, 1, 0}) + std::string(256, 'x')},
      {"bytes 2^20", Bytes{std::string(1 << 20, 'x')}, B({254, 0, 16, 0, 0}) + std::string(1 << 20, 'x')},
      {"lid device", JID{"5", 0, 3, 0, "lid"}, B({247, 1, 3, 236, 121})},
      {"lid no device", JID{"5", 0, 0, 0, "lid"}, B({250, 236, 121, 118})},
      {"default device", JID{"5", 0, 3, 0, kDefault}, B({247, 0, 3, 236, 121})},
      {"default no device", JID{"5", 0, 0, 0, kDefault}, B({250, 236, 121, 3})},
      {"default agent only", JID{"5", 2, 0, 0, kDefault}, B({250, 236, 121, 3}), false},
      {"hosted", JID{"5", 0, 0, 0, "hosted"}, B({247, 128, 0, 236, 121})},
      {"hosted.lid", JID{"5", 0, 258, 0, "hosted.lid"}, B({247, 129, 2, 236, 121}), false},
      {"zdr", JID{"5", 0, 3, 0, "zdr"}, B({246, 236, 121, 0, 3, 204})},
      {"zdr big device", JID{"5", 0, 0x1234, 0, "zdr"}, B({246, 236, 121, 0x12, 0x34, 204})},
      {"interop", JID{"5", 0, 1, 7, "interop"}, B({245, 236, 121, 0, 1, 0, 7, 252, 7}) + "interop"},
      {"group no user", JID{"", 0, 0, 0, kGroup}, B({250, 0, 28})},
      {"server only", JID{"", 0, 0, 0, "zdr"}, B({246, 255, 0, 0, 0, 204}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n{"iq", {}, c.value};
    const std::string wire = encode(n);
    // A mismatch ends the whole test here, so the decoding below runs on bytes already known to be
    // the expected ones.
    ASSERT_EQ(wire, prefix + c.item);
    Node back = decode(wire);
    if (auto* s = std::get_if<std::string>(&c.value); s && !c.lossless) {
      EXPECT_EQ(std::get<Bytes>(back.Content).data, *s);  // a raw body decodes as bytes
    }
    // Lossy addresses stop here: they must decode without error, but the result is not compared.
    if (!c.lossless) continue;
    if (auto* b = std::get_if<Bytes>(&c.value)) {
      EXPECT_EQ(std::get<Bytes>(back.Content), *b);
    } else {
      EXPECT_EQ(back, n);
    }
  }
}

TEST(Codec, IQNodeAndAttributeKinds) {
  Node iq{"iq", {{"id", std::string("1")}, {"type", std::string("get")}}, {}};
  // The size 5 is one for the tag plus two for each of the two attributes; it is odd, so no
  // content follows.
  EXPECT_EQ(encode(iq), B({0, 248, 5, 25, 8, 85, 4, 41}));

  // Absent attributes are neither counted nor written; numbers and booleans travel as text.
  Node n{"x", {{"a", std::monostate{}}, {"b", std::string()}, {"n", int64_t(-12)}, {"u", uint64_t(7)},
                {"t", true}},
         {}};
  auto wire = Marshal(n);
  ASSERT_TRUE(wire);
  // Byte 2 is the list size, after the flag and the list tag: 1 + 2 * 3 = 7. The empty string "b"
  // is left out just like the absent "a".
  EXPECT_EQ(uint8_t((*wire)[2]), 7);
  Node back = decode(*wire);
  EXPECT_EQ(back.Attrs, (AttrMap{{"n", std::string("-12")}, {"u", std::string("7")}, {"t", std::string("true")}}));

  // The tag "0" is special: the node becomes a list of size 0, and its attribute and content are
  // dropped.
  EXPECT_EQ(encode(Node{"0", {{"a", std::string("b")}}, std::string("x")}), B({0, 248, 0}));
}

TEST(Codec, NestedRoundTrip) {
  // Raw bodies are given as Bytes because content of that form decodes as Bytes; a string there
  // would not compare equal. The 70000-byte body needs the three-byte length form.
  Node n{"message",
         {{"from", JID{"42", 0, 3, 0, "zdr"}}, {"id", std::string("3EB0ABC")}, {"t", std::string("1700000000")},
          {"participant", JID{"9", 0, 1, 0, "lid"}}, {"notify", std::string("Ann \"the\" <tester>")}},
         std::vector<Node>{
             Node{"enc", {{"v", std::string("2")}, {"type", std::string("pkmsg")}}, Bytes{std::string("\x00\x01\xff", 3)}},
             Node{"list", {}, std::vector<Node>{Node{"item", {}, Bytes{"raw text body"}}, Node{"empty", {}, {}}}},
             Node{"to", {}, JID{"", 0, 0, 0, kGroup}},
             Node{"big", {}, Bytes{std::string(70000, 'z')}},
         }};
  Node back = decode(encode(n));
  EXPECT_EQ(back, n);

  // Every cut of the encoding fails cleanly.
  const std::string body = encode(n).substr(1);
  // Cuts are one byte apart for the first 200 bytes, where the structure is dense, then 997 apart
  // to keep the run over the long body short. The full length is excluded, since it would decode.
  for (size_t cut = 0; cut < body.size(); cut += (cut < 200 ? 1 : 997)) {
    auto r = Unmarshal(std::string_view(body).substr(0, cut));
    ASSERT_FALSE(r) << cut;
  }
}

TEST(Codec, EncodingPreconditions) {
  // One more child than a two-byte list size can hold, whose largest value is 65535.
  std::vector<Node> many(65536, Node{"a", {}, {}});
  auto r = Marshal(Node{"x", {}, many});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "list is too large: 65536");
}

TEST(Codec, DecodeErrors) {
  std::string deep;
  // Each turn opens an "iq" node whose content is a list of one child, so the 133 turns put the
  // closing leaf at depth 133, past the limit of 128.
  for (int i = 0; i < MaxNodeDepth + 5; ++i) deep += B({248, 2, 25, 248, 1});
  deep += B({248, 1, 25});
  struct Case {
    std::string name;
    std::string input;
    std::string text;
    const platform::Error* is = nullptr;
  };
  // Positions in the texts count the bytes already consumed, the offending tag included: 248, 1,
  // 241 reports position 3. Cases without a sentinel are checked by text alone.
  const std::vector<Case> cases = {
      {"empty input", "", "EOF", &ErrEOF},
      {"address instead of list", B({250, 0, 3}), "readListSize with unknown tag 250 at position 1"},
      {"invalid token", B({248, 1, 241}), "invalid token with tag 241 at position 3", &ErrInvalidToken},
      {"content missing", B({248, 2, 25}), "EOF", &ErrEOF},
      {"list size past end", B({248, 3, 25, 8}), "EOF", &ErrEOF},
      {"size zero", B({0, 25}), "invalid node", &ErrInvalidNode},
      {"empty tag", B({248, 1, 255, 0}), "invalid node", &ErrInvalidNode},
      {"tag is a list", B({248, 1, 0}), "invalid node", &ErrInvalidNode},
      {"address tag", B({248, 1, 250, 0, 3}), "invalid node: tag is types.JID", &ErrInvalidNode},
      {"non-string key", B({248, 3, 25, 248, 0, 25}), "non-string key at position 5 ([]binary.Node): []",
       &ErrNonStringKey},
      {"list as attribute value", B({248, 3, 25, 8, 248, 1, 248, 1, 25}),
       "attribute value must be a text or an address, got []binary.Node"},
      {"bad nibble", B({248, 1, 255, 0x81, 0xC0}), "unpackNibble with value 12"},
      {"packed past end", B({248, 1, 255, 0x05, 0x11}), "EOF", &ErrEOF},
      {"bytes past end", B({248, 2, 25, 252, 5, 'a'}), "EOF", &ErrEOF},
      {"huge length", B({248, 2, 25, 254, 0x7f, 0xff, 0xff, 0xff}), "EOF", &ErrEOF},
      {"binary20 length", B({248, 2, 25, 253, 0xF0, 0, 2, 'a'}), "EOF", &ErrEOF},
      {"address cut", B({248, 2, 25, 247, 1}), "EOF", &ErrEOF},
      {"device server", B({248, 2, 25, 246, 236, 121, 0, 3, 118}), "invalid JID type: expected \"zdr\", got \"lid\"",
       &ErrInvalidJIDType},
      {"interop server", B({248, 2, 25, 245, 236, 121, 0, 3, 0, 1, 204}),
       "invalid JID type: expected \"interop\", got \"zdr\"", &ErrInvalidJIDType},
      {"pair without server", B({248, 2, 25, 250, 0, 0}), "invalid JID type", &ErrInvalidJIDType},
      {"pair with list user", B({248, 2, 25, 250, 248, 0, 3}), "invalid JID type: user is []binary.Node",
       &ErrInvalidJIDType},
      {"nested too deep", deep, "nodes nested too deep", &ErrTooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unmarshal(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    if (c.is) {
      EXPECT_TRUE(platform::Is(r.error(), *c.is));
    }
  }

  // The first three bytes form a complete "iq" node, so the two zeros are left over and the node
  // is still available through the error detail.
  auto left = Unmarshal(B({248, 1, 25, 0, 0}));
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().Text(), "2 leftover bytes after decoding");
  auto* detail = platform::As<LeftoverBytes>(left.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Decoded.Tag, "iq");
}

// The odd flag is set but the byte count is 0, so there is no padding character to remove. Packed
// content decodes as text even in the content position.
TEST(Codec, PackedOddFlagWithoutBytes) {
  auto r = Unmarshal(B({248, 2, 25, 255, 0x80}));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<std::string>(r->Content), "");
}

TEST(Unpack, FlagsAndInflation) {
  EXPECT_EQ(*Unpack(B({0}) + "xyz"), "xyz");
  EXPECT_EQ(*Unpack(B({4}) + "xyz"), "xyz");  // other bits are ignored
  EXPECT_EQ(*Unpack(B({2}) + testkit::Deflate("hello node")), "hello node");
  EXPECT_FALSE(Unpack(""));
  // The bytes 'x' and 'y' form 0x7879, which leaves 27 when divided by 31, so the header check
  // refuses them before inflation starts.
  EXPECT_THAT(Unpack(B({2, 'x', 'y', 'z'})).error().Text(), HasSubstr("failed to create zlib reader: "));
  const std::string z = testkit::Deflate(std::string(5000, 'a'));
  EXPECT_FALSE(Unpack(B({2}) + z.substr(0, z.size() / 2)));
  std::string corrupt = B({2}) + z;
  // The stream ends with its Adler-32 checksum, so the data still inflates and the error shows up
  // only at the end.
  corrupt.back() ^= 1;  // checksum
  EXPECT_FALSE(Unpack(corrupt));

  // A small frame may not inflate past the frame-size limit.
  EXPECT_EQ(Unpack(B({2}) + testkit::Deflate(std::string(MaxUnpackedSize, 0)))->size(), MaxUnpackedSize);
  const std::string bomb = testkit::Deflate(std::string(MaxUnpackedSize + 1, 0));
  // Makes sure the input really is small, so that the refusal comes from the inflated size.
  ASSERT_LT(bomb.size(), 100000u);
  auto r = Unpack(B({2}) + bomb);
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::Is(r.error(), ErrFrameTooLarge));
}

// The fuzz seeds are valid frames; every one-byte change of them decodes or
// fails cleanly.
TEST(Codec, SeedsAndTheirMutations) {
  const char* dir = std::getenv("ORVANE_TESTDATA");
  ASSERT_NE(dir, nullptr);
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".bin") continue;
    ++seen;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string frame = ss.str();
    auto body = Unpack(frame);
    ASSERT_TRUE(body) << entry.path();
    auto node = Unmarshal(*body);
    ASSERT_TRUE(node) << entry.path() << ": " << node.error().Text();
    for (size_t i = 0; i < body->size(); ++i) {
      // Mostly tag bytes of the format, plus small values and 0x7F and 0x80, which disturb lengths
      // and the odd flag.
      for (int v : {0, 1, 2, 0x7F, 0x80, 236, 240, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255}) {
        std::string m = *body;
        m[i] = char(v);
        // Either outcome is accepted; rendering a node that did decode walks its whole tree.
        if (auto r = Unmarshal(m)) (void)r->String();
      }
    }
  }
  // Without this, a directory with no .bin files would let the test pass having checked nothing.
  EXPECT_GE(seen, 1);
}

}  // namespace
}  // namespace kolvanic::binary
