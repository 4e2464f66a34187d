/*
 * Serialises a Node tree into a compact byte string of tag bytes, dictionary tokens, packed
 * characters and raw runs with a length. Marshal creates one Encoder per call, and writeNode
 * recurses through the tree, sending attributes and content through visitors that choose a writer
 * by the held alternative. The writers append to one shared buffer, so the order of calls is the
 * order on the wire. A failure travels up as a status, and Marshal then returns only the error,
 * dropping the bytes already appended.
 */
#include <cstdint>

#include "kolvanic/binary/codec.h"
#include "kolvanic/binary/token/token.h"

namespace kolvanic::binary {

const platform::Error ErrInvalidType = platform::Error::Sentinel("unsupported payload type");

namespace {

class Encoder {
 public:
  std::string out;

  platform::Status writeNode(const Node& n) {
    // A node with tag "0" becomes just these two bytes; its attributes and content are ignored.
    if (n.Tag == "0") {
      out.push_back(char(token::List8));
      out.push_back(char(token::ListEmpty));
      return platform::Ok();
    }
    // The list header states how many items follow, so this count must use the same present() test
    // as the write loop below. A node with two present attributes and content announces 2*2 + 1 +
    // 1 = 6 items: the tag, two key-value pairs and the content.
    size_t attrs = 0;
    for (const auto& [k, v] : n.Attrs) attrs += present(v) ? 1 : 0;
    const bool hasContent = !std::holds_alternative<std::monostate>(n.Content);
    if (auto st = writeListStart(2 * attrs + 1 + (hasContent ? 1 : 0)); !st) return st;
    if (auto st = writeString(n.Tag); !st) return st;
    for (const auto& [k, v] : n.Attrs) {
      if (!present(v)) continue;
      if (auto st = writeString(k); !st) return st;
      if (auto st = writeAttr(v); !st) return st;
    }
    if (hasContent) return writeContent(n.Content);
    return platform::Ok();
  }

 private:
  // Only nothing and the empty text are absent; zero, false, an empty address and empty Bytes
  // still count and are written.
  static bool present(const AttrValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    if (auto* s = std::get_if<std::string>(&v)) return !s->empty();
    return true;
  }

  void byte(uint8_t b) { out.push_back(char(b)); }

  platform::Status writeAttr(const AttrValue& v) {
    struct V {
      Encoder* e;
      platform::Status operator()(std::monostate) const { return e->byte(token::ListEmpty), platform::Ok(); }
      platform::Status operator()(const std::string& s) const { return e->writeString(s); }
      platform::Status operator()(const JID& j) const { return e->writeJID(j); }
      platform::Status operator()(int64_t i) const { return e->writeString(std::to_string(i)); }
      platform::Status operator()(uint64_t i) const { return e->writeString(std::to_string(i)); }
      platform::Status operator()(bool b) const { return e->writeString(b ? "true" : "false"); }
      platform::Status operator()(const Bytes& b) const { return e->writeBytes(b.data); }
    };
    return std::visit(V{this}, v);
  }

  platform::Status writeContent(const NodeContent& c) {
    struct V {
      Encoder* e;
      platform::Status operator()(std::monostate) const { return e->byte(token::ListEmpty), platform::Ok(); }
      platform::Status operator()(const std::vector<Node>& list) const {
        // An empty child list is still content: it counts in the parent's header and is written as
        // ListEmpty.
        if (auto st = e->writeListStart(list.size()); !st) return st;
        for (const auto& n : list) {
          if (auto st = e->writeNode(n); !st) return st;
        }
        return platform::Ok();
      }
      platform::Status operator()(const Bytes& b) const { return e->writeBytes(b.data); }
      platform::Status operator()(const std::string& s) const { return e->writeString(s); }
      platform::Status operator()(const JID& j) const { return e->writeJID(j); }
    };
    return std::visit(V{this}, c);
  }

  platform::Status writeBytes(std::string_view b) {
    if (auto st = writeByteLength(b.size()); !st) return st;
    out.append(b);
    return platform::Ok();
  }

  // Picks the shortest header for n items: 6 gives List8, 6, while 300 gives List16 followed by 1
  // and 44, high byte first. Above 65535 it fails before writing anything.
  platform::Status writeListStart(size_t n) {
    if (n == 0) {
      byte(token::ListEmpty);
    } else if (n < 256) {
      byte(token::List8);
      byte(uint8_t(n));
    } else if (n <= 65535) {
      byte(token::List16);
      byte(uint8_t(n >> 8));
      byte(uint8_t(n));
    } else {
      return platform::Fail("list is too large: " + std::to_string(n));
    }
    return platform::Ok();
  }

  // Length prefix for raw bytes, high byte first. 300 does not fit one byte and becomes Binary20,
  // 0, 1, 44; 70000 becomes Binary20, 1, 17, 112. From 1048576 up the four-byte form is used.
  platform::Status writeByteLength(size_t n) {
    if (n < 256) {
      byte(token::Binary8);
      byte(uint8_t(n));
    } else if (n < (1u << 20)) {
      byte(token::Binary20);
      byte(uint8_t((n >> 16) & 0x0F));
      byte(uint8_t(n >> 8));
      byte(uint8_t(n));
    } else if (n < 2147483647u) {
      byte(token::Binary32);
      byte(uint8_t(n >> 24));
      byte(uint8_t(n >> 16));
      byte(uint8_t(n >> 8));
      byte(uint8_t(n));
    } else {
      return platform::Fail("length is too large: " + std::to_string(n));
    }
    return platform::Ok();
  }

  static bool allOf(std::string_view s, bool (*ok)(char)) {
    for (char c : s) {
      if (!ok(c)) return false;
    }
    return true;
  }
  static bool nibbleChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }
  static bool hexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

  // Tries a single token, then a dictionary token, packed nibbles, packed hex and finally raw
  // bytes. When no token matches, short digit strings pass both packing tests and take the nibble
  // form; "1A" fits only hex, and "1a" fits neither, so it goes raw.
  platform::Status writeString(std::string_view s) {
    if (auto idx = token::IndexOfSingleToken(s)) {
      byte(*idx);
      return platform::Ok();
    }
    if (auto d = token::IndexOfDoubleByteToken(s)) {
      byte(uint8_t(token::Dictionary0 + d->first));
      byte(d->second);
      return platform::Ok();
    }
    if (s.size() <= token::PackedMax && allOf(s, nibbleChar)) return writePackedBytes(s, token::Nibble8);
    if (s.size() <= token::PackedMax && allOf(s, hexChar)) return writePackedBytes(s, token::Hex8);
    return writeBytes(s);
  }

  // Maps one character to four bits. Under Nibble8 '-' is 10 and '.' is 11, while under Hex8 the
  // same values mean 'A' and 'B', so a half-byte can only be read together with its tag.
  static platform::Result<uint8_t> pack(char c, uint8_t tag) {
    if (c == 0) return uint8_t(15);  // padding
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (tag == token::Nibble8) {
      if (c == '-') return uint8_t(10);
      if (c == '.') return uint8_t(11);
      return platform::Fail("invalid string to pack as nibble: " + std::to_string(uint8_t(c)) + " / '" + std::string(1, c) + "'");
    }
    if (c >= 'A' && c <= 'F') return uint8_t(10 + c - 'A');
    return platform::Fail("invalid string to pack as hex: " + std::to_string(uint8_t(c)) + " / '" + std::string(1, c) + "'");
  }

  platform::Status writePackedBytes(std::string_view s, uint8_t tag) {
    if (s.size() > token::PackedMax) return platform::Fail("too many bytes to pack: " + std::to_string(s.size()));
    if (tag != token::Nibble8 && tag != token::Hex8) return platform::Fail("invalid packed byte data type " + std::to_string(tag));
    byte(tag);
    // The low seven bits hold the number of packed bytes and the top bit marks an odd character
    // count. "12345" gives (5 + 1) / 2 = 3, written as 0x83, followed by 0x12, 0x34 and 0x5F,
    // where the last F is padding.
    uint8_t start = uint8_t((s.size() + 1) / 2);
    if (s.size() % 2 == 1) start |= 0x80;
    byte(start);
    for (size_t i = 0; i < s.size(); i += 2) {
      auto hi = pack(s[i], tag);
      if (!hi) return platform::Fail(hi.error());
      auto lo = pack(i + 1 < s.size() ? s[i + 1] : '\0', tag);
      if (!lo) return platform::Fail(lo.error());
      byte(uint8_t(*hi << 4 | *lo));
    }
    return platform::Ok();
  }

  platform::Status writeJID(const JID& j) {
    const bool adServer = j.Server == types::DefaultUserServer || j.Server == types::HiddenUserServer;
    const bool hosted = j.Server == types::HostedServer || j.Server == types::HostedLIDServer;
    // This form puts the agent and device bytes ahead of the user, and no server text follows. A
    // DefaultUserServer or HiddenUserServer address with device 0 does not enter here and ends as
    // a JIDPair.
    if ((adServer && j.Device > 0) || hosted) {
      byte(token::ADJID);
      byte(j.ActualAgent());
      byte(uint8_t(j.Device));
      return writeString(j.User);
    }
    if (j.Server == types::ZedadoradServer) {
      byte(token::DVJID);
      if (auto st = writeString(j.User); !st) return st;
      byte(uint8_t(j.Device >> 8));
      byte(uint8_t(j.Device));
      return writeString(j.Server);
    }
    if (j.Server == types::InteropServer) {
      byte(token::InteropJID);
      if (auto st = writeString(j.User); !st) return st;
      byte(uint8_t(j.Device >> 8));
      byte(uint8_t(j.Device));
      byte(uint8_t(j.Integrator >> 8));
      byte(uint8_t(j.Integrator));
      return writeString(j.Server);
    }
    byte(token::JIDPair);
    // A missing user still needs its slot before the server, and ListEmpty fills it without going
    // through writeString.
    if (j.User.empty()) {
      byte(token::ListEmpty);
    } else if (auto st = writeString(j.User); !st) {
      return st;
    }
    return writeString(j.Server);
  }
};

}  // namespace

platform::Result<std::string> Marshal(const Node& n) {
  Encoder e;
  // The zero byte precedes the root node, so a reader has to step over it before decoding.
  e.out.push_back('\0');
  if (auto st = e.writeNode(n); !st) return platform::Fail(st.error());
  return std::move(e.out);
}

}  // namespace kolvanic::binary
