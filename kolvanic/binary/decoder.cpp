/*
 * Turns a received frame back into a node tree. Unpack strips the flag byte and, if asked,
 * inflates the rest through zlib under a size limit; Unmarshal then runs a Decoder over the
 * result. The Decoder is a recursive-descent reader: readNode takes a size, a tag, attributes and
 * perhaps content, and gets each item from read, which switches on a tag byte and may come back to
 * readNode through readList. All readers share one position that moves forward only, and the first
 * error is handed up unchanged and ends the decoding.
 */
#include <zlib.h>

#include <cstdint>

#include "kolvanic/binary/codec.h"
#include "kolvanic/binary/token/token.h"
#include "platform/base/strings.h"

namespace kolvanic::binary {

// These texts also open the longer messages: Wrap puts them in place of %w, as in "invalid node:
// tag is types.JID", and platform::Is still matches the sentinel.
const platform::Error ErrInvalidJIDType = platform::Error::Sentinel("invalid JID type");
const platform::Error ErrInvalidNode = platform::Error::Sentinel("invalid node");
const platform::Error ErrInvalidToken = platform::Error::Sentinel("invalid token with tag");
const platform::Error ErrNonStringKey = platform::Error::Sentinel("non-string key");
const platform::Error ErrEOF = platform::Error::Sentinel("EOF");
const platform::Error ErrTooDeep = platform::Error::Sentinel("nodes nested too deep");
const platform::Error ErrFrameTooLarge = platform::Error::Sentinel("decompressed frame is too large");

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// One decoded item: nothing, a text, bytes, an address or a child list.
using Item = std::variant<std::monostate, std::vector<Node>, Bytes, std::string, JID>;

// Copies the item to get its kind name, such as "types.JID"; it is called just for error messages.
std::string itemKind(const Item& v) { return KindName(NodeContent(v)); }

// Renders an item for error messages: nothing as "<nil>", an empty list as "[]". The visitor needs
// an overload that accepts each alternative of Item, or the visit does not compile.
std::string itemText(const Item& v) {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::vector<Node>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i].String();
      return out + "]";
    }
    std::string operator()(const Bytes& b) const { return ValueText(AttrValue(b)); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const JID& j) const { return j.String(); }
  };
  return std::visit(V{}, v);
}

// Holds a view, so the input must outlive the decoder; the decoded items own copies. Readers check
// left() before they advance, which keeps pos_ within the data. Nothing is rewound after a
// failure, so a decoder that has failed is not to be used further.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  size_t index() const { return pos_; }
  size_t left() const { return data_.size() - pos_; }

  // The size counts the tag, two items per attribute and one for content. Size 5 means two
  // attributes and no content; size 6 means the same with content.
  Result<Node> readNode(int depth) {
    // The root has depth 0, so depth 128 is still accepted and 129 is refused before a byte is
    // read.
    if (depth > MaxNodeDepth) return Fail(ErrTooDeep);
    auto tag = readByte();
    if (!tag) return Fail(tag.error());
    auto size = readListSize(*tag);
    if (!size) return Fail(size.error());
    // The tag is read before the size is judged, so a lone 0 byte gives EOF, while 0 followed by a
    // valid tag gives "invalid node".
    auto rawDesc = read(true, depth);
    if (!rawDesc) return Fail(rawDesc.error());
    auto* desc = std::get_if<std::string>(&*rawDesc);
    if (*size == 0 || (desc && desc->empty()) || std::holds_alternative<std::monostate>(*rawDesc)) {
      return Fail(ErrInvalidNode);
    }
    if (!desc) return Fail(platform::Error::Wrap(ErrInvalidNode, "%w: tag is " + itemKind(*rawDesc)));
    Node n;
    n.Tag = std::move(*desc);
    // Size 0 was refused above, so the unsigned subtraction cannot wrap.
    const size_t attrCount = (*size - 1) / 2;
    for (size_t i = 0; i < attrCount; ++i) {
      auto key = read(true, depth);
      if (!key) return Fail(key.error());
      auto* name = std::get_if<std::string>(&*key);
      if (!name) {
        return Fail(platform::Error::Wrap(ErrNonStringKey, "%w at position " + std::to_string(pos_) + " (" +
                                                               itemKind(*key) + "): " + itemText(*key)));
      }
      auto value = read(true, depth);
      if (!value) return Fail(value.error());
      auto attr = toAttr(std::move(*value));
      if (!attr) return Fail(attr.error());
      // When a key is repeated, the last value wins.
      n.Attrs.insert_or_assign(std::move(*name), std::move(*attr));
    }
    // An even size leaves one item over after the tag and the pairs. It is read with asText false,
    // so a raw body becomes Bytes, while tokens and packed strings remain text.
    if (*size % 2 == 0) {
      auto content = read(false, depth);
      if (!content) return Fail(content.error());
      n.Content = std::move(*content);
    }
    return n;
  }

 private:
  // A value of "nothing" is kept as a default AttrValue rather than dropping the key. Lists end in
  // the error; raw bodies arrive as text because readNode asks for that.
  static Result<AttrValue> toAttr(Item v) {
    if (auto* s = std::get_if<std::string>(&v)) return AttrValue(std::move(*s));
    if (auto* j = std::get_if<JID>(&v)) return AttrValue(std::move(*j));
    if (std::holds_alternative<std::monostate>(v)) return AttrValue();
    return Fail("attribute value must be a text or an address, got " + itemKind(v));
  }

  Result<uint8_t> readByte() {
    if (left() < 1) return Fail(ErrEOF);
    return uint8_t(data_[pos_++]);
  }

  // Big-endian: 0x12 0x34 gives 0x1234. n must be at most 4 to fit the result, and the callers
  // pass 1 to 4.
  Result<uint32_t> readIntN(size_t n) {
    if (left() < n) return Fail(ErrEOF);
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | uint8_t(data_[pos_ + i]);
    pos_ += n;
    return v;
  }

  // Compares n with what is left instead of adding it to pos_, so a huge length cannot overflow.
  // The result points into the input, and a false length fails before memory is taken for it.
  Result<std::string_view> readRaw(size_t n) {
    if (left() < n) return Fail(ErrEOF);
    auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  // The caller has already consumed the tag, so the reported position is one past it: a bad first
  // byte gives position 1.
  Result<size_t> readListSize(uint8_t tag) {
    switch (tag) {
      case token::ListEmpty:
        return size_t(0);
      case token::List8:
        return readIntN(1);
      case token::List16:
        return readIntN(2);
      default:
        return Fail("readListSize with unknown tag " + std::to_string(tag) + " at position " + std::to_string(pos_));
    }
  }

  Result<std::vector<Node>> readList(uint8_t tag, int depth) {
    auto size = readListSize(tag);
    if (!size) return Fail(size.error());
    std::vector<Node> out;
    // Every node takes at least one byte: never reserve past the input.
    out.reserve(std::min(*size, left()));
    for (size_t i = 0; i < *size; ++i) {
      // Depth grows here alone, so it counts nested child lists, not the items within a node.
      auto n = readNode(depth + 1);
      if (!n) return Fail(n.error());
      out.push_back(std::move(*n));
    }
    return out;
  }

  // Used for the user part of the device forms. Unlike in readJIDPair, "nothing" is an error here;
  // an address without a user has to carry an empty text.
  Result<std::string> readText(int depth) {
    auto v = read(true, depth);
    if (!v) return Fail(v.error());
    if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
    return Fail(platform::Error::Wrap(ErrInvalidJIDType, "%w: address part is " + itemKind(*v)));
  }

  // The user may be absent but the server may not: 250, 0, 28 is the group server without a user.
  Result<Item> readJIDPair(int depth) {
    auto user = read(true, depth);
    if (!user) return Fail(user.error());
    auto server = read(true, depth);
    if (!server) return Fail(server.error());
    auto* s = std::get_if<std::string>(&*server);
    if (!s) {
      if (std::holds_alternative<std::monostate>(*server)) return Fail(ErrInvalidJIDType);
      return Fail(platform::Error::Wrap(ErrInvalidJIDType, "%w: server is " + itemKind(*server)));
    }
    if (std::holds_alternative<std::monostate>(*user)) return Item(types::NewJID("", *s));
    auto* u = std::get_if<std::string>(&*user);
    if (!u) return Fail(platform::Error::Wrap(ErrInvalidJIDType, "%w: user is " + itemKind(*user)));
    return Item(types::NewJID(std::move(*u), std::move(*s)));
  }

  // The order is user, two-byte device, two-byte integrator for the interop form only, then
  // server. In 245, 236, 121, 0, 1, 0, 7 the user is "5", the device 1 and the integrator 7. The
  // tag already fixes the server, yet it is on the wire and must match.
  Result<Item> readDVJID(int depth, bool interop) {
    auto user = readText(depth);
    if (!user) return Fail(user.error());
    auto device = readIntN(2);
    if (!device) return Fail(device.error());
    uint32_t integrator = 0;
    if (interop) {
      auto i = readIntN(2);
      if (!i) return Fail(i.error());
      integrator = *i;
    }
    auto server = read(true, depth);
    if (!server) return Fail(server.error());
    const std::string_view want = interop ? types::InteropServer : types::ZedadoradServer;
    auto* s = std::get_if<std::string>(&*server);
    if (!s || *s != want) {
      return Fail(platform::Error::Wrap(ErrInvalidJIDType, "%w: expected " + platform::Quote(want) + ", got " +
                                                                platform::Quote(s ? *s : itemText(*server))));
    }
    JID j;
    j.User = std::move(*user);
    j.Device = uint16_t(*device);
    j.Integrator = uint16_t(integrator);
    j.Server = std::string(want);
    return Item(std::move(j));
  }

  // Here agent and device come before the user and take one byte each. No server is sent: NewADJID
  // works it out from the agent byte, where 0 gives the default server and 1 gives "lid".
  Result<Item> readADJID(int depth) {
    auto agent = readByte();
    if (!agent) return Fail(agent.error());
    auto device = readByte();
    if (!device) return Fail(device.error());
    auto user = readText(depth);
    if (!user) return Fail(user.error());
    return Item(types::NewADJID(std::move(*user), *agent, *device));
  }

  // 15 is the padding value; it yields a NUL character that readPacked8 removes when the odd flag
  // is set. 12 to 14 have no meaning and fail.
  static Result<char> unpackNibble(uint8_t v) {
    if (v < 10) return char('0' + v);
    if (v == 10) return '-';
    if (v == 11) return '.';
    if (v == 15) return '\0';
    return Fail("unpackNibble with value " + std::to_string(v));
  }
  static char unpackHex(uint8_t v) { return v < 10 ? char('0' + v) : char('A' + v - 10); }

  // The low seven bits of the first byte count packed bytes, not characters, and the top bit marks
  // an odd number of characters. 0x83 0x12 0x3A 0x4F unpacks to "123-4" plus a NUL, which is then
  // dropped.
  Result<Item> readPacked8(uint8_t tag) {
    auto start = readByte();
    if (!start) return Fail(start.error());
    const size_t count = *start & 0x7F;
    auto raw = readRaw(count);
    if (!raw) return Fail(raw.error());
    std::string out;
    out.reserve(count * 2);
    for (unsigned char b : *raw) {
      for (uint8_t v : {uint8_t(b >> 4), uint8_t(b & 0x0F)}) {
        // Hexadecimal has no spare value, so its padding comes out as a real 'F': 0xAB 0xCF gives
        // "ABCF". Only the odd flag tells that the last one must go.
        if (tag == token::Hex8) {
          out += unpackHex(v);
        } else {
          auto c = unpackNibble(v);
          if (!c) return Fail(c.error());
          out += *c;
        }
      }
    }
    // The odd flag drops the padding character; with no characters there is nothing to drop.
    if ((*start & 0x80) != 0 && !out.empty()) out.pop_back();
    return Item(std::move(out));
  }

  Result<Item> readBytesOrString(size_t length, bool asText) {
    auto raw = readRaw(length);
    if (!raw) return Fail(raw.error());
    if (asText) return Item(std::string(*raw));
    return Item(Bytes{std::string(*raw)});
  }

  // asText matters just for the three raw length forms; the other forms give the same item either
  // way. Callers must check the kind they get, since a list or an address can stand where a text
  // is expected.
  Result<Item> read(bool asText, int depth) {
    auto tagOr = readByte();
    if (!tagOr) return Fail(tagOr.error());
    const uint8_t tag = *tagOr;
    switch (tag) {
      case token::ListEmpty:
        return Item();
      case token::List8:
      case token::List16: {
        auto list = readList(tag, depth);
        if (!list) return Fail(list.error());
        return Item(std::move(*list));
      }
      case token::Binary8: {
        auto n = readIntN(1);
        if (!n) return Fail(n.error());
        return readBytesOrString(*n, asText);
      }
      case token::Binary20: {
        auto n = readIntN(3);
        if (!n) return Fail(n.error());
        // The length has 20 bits, so the top four of the three bytes are ignored: 0xF0 0x00 0x02
        // means 2.
        return readBytesOrString(*n & 0x0FFFFF, asText);
      }
      case token::Binary32: {
        auto n = readIntN(4);
        if (!n) return Fail(n.error());
        return readBytesOrString(*n, asText);
      }
      case token::Dictionary0:
      case token::Dictionary1:
      case token::Dictionary2:
      case token::Dictionary3: {
        auto i = readByte();
        if (!i) return Fail(i.error());
        // Relies on the four dictionary tags being consecutive: 238, 3 is entry 3 of dictionary 2.
        auto t = token::GetDoubleToken(tag - token::Dictionary0, *i);
        if (!t) return Fail(t.error());
        return Item(std::string(*t));
      }
      case token::JIDPair:
        return readJIDPair(depth);
      case token::InteropJID:
        return readDVJID(depth, true);
      case token::DVJID:
        return readDVJID(depth, false);
      case token::ADJID:
        return readADJID(depth);
      case token::Nibble8:
      case token::Hex8:
        return readPacked8(tag);
      default:
        // Reached after the special tags have been taken out, so what remains is an index into the
        // one-byte dictionary.
        if (tag >= 1 && tag < token::SingleByteTokens.size()) return Item(std::string(token::SingleByteTokens[tag]));
        return Fail(platform::Error::Wrap(ErrInvalidToken, "%w " + std::to_string(tag) + " at position " +
                                                               std::to_string(pos_)));
    }
  }

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

Result<Node> Unmarshal(std::string_view data) {
  Decoder d(data);
  auto n = d.readNode(0);
  if (!n) return Fail(n.error());
  // A node followed by more bytes is an error, but the node is moved into the detail so that the
  // caller can still look at it.
  if (d.left() != 0) {
    const size_t left = d.left();
    return Fail(platform::Error::WithDetail(std::to_string(left) + " leftover bytes after decoding",
                                            std::make_shared<LeftoverBytes>(left, std::move(*n))));
  }
  return n;
}

Result<std::string> Unpack(std::string_view frame) {
  if (frame.empty()) return Fail("empty frame has no flag byte");
  const uint8_t flag = uint8_t(frame[0]);
  frame.remove_prefix(1);
  if ((flag & 2) == 0) return std::string(frame);

  // The zlib header (RFC 1950): deflate, a valid check, no preset dictionary.
  if (frame.size() < 2) return Fail("failed to create zlib reader: unexpected EOF");
  const uint8_t cmf = uint8_t(frame[0]), flg = uint8_t(frame[1]);
  // The two bytes read as one big-endian number must be a multiple of 31: 0x789C is 30876, or 31 *
  // 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf << 8 | flg) % 31 != 0 || (flg & 0x20) != 0) {
    return Fail("failed to create zlib reader: zlib: invalid header");
  }
  // zlib needs the allocator fields zeroed before inflateInit. Once that succeeds, each way out
  // has to call inflateEnd or the stream state leaks.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Fail("failed to create zlib reader: out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
  zs.avail_in = static_cast<uInt>(frame.size());
  std::string out;
  char buf[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof(buf) - zs.avail_out;
    // Z_BUF_ERROR means no progress was possible and is not fatal; it falls through to the
    // truncation test below.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return Fail("zlib: " + msg);
    }
    // A small frame must not expand without bound.
    if (out.size() + got > MaxUnpackedSize) {
      inflateEnd(&zs);
      return Fail(platform::Error::Wrap(ErrFrameTooLarge, "%w (over " + std::to_string(MaxUnpackedSize) + " bytes)"));
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) break;
    // Used-up input alone does not mean truncation, as zlib may still hold output for another
    // turn. Without new output as well, the stream has ended too early.
    if (got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Fail("unexpected EOF");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace kolvanic::binary
