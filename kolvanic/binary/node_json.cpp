/*
 * Converts Node trees to JSON and back. Writing emits each node as an object with Tag, Attrs and
 * Content, recursing through children. Reading parses the whole text first, then fromJSON rebuilds
 * the tree from the parsed document. The JSON does not record which alternative a value held, so
 * the reader infers it: attribute strings may turn into addresses, and a string Content is taken
 * as base64 bytes.
 */
#include "kolvanic/binary/node.h"
#include "platform/crypto/base64.h"
#include "platform/json/json.h"

namespace kolvanic::binary {

namespace {

namespace json = platform::json;

void writeAttr(json::Writer& w, const AttrValue& v) {
  struct V {
    json::Writer& w;
    void operator()(std::monostate) const { w.Null(); }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(const JID& j) const { w.String(j.String()); }
    void operator()(int64_t i) const { w.Int(i); }
    void operator()(uint64_t i) const { w.Uint(i); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(const Bytes& b) const { w.String(platform::crypto::Base64Encode(b.data)); }
  };
  std::visit(V{w}, v);
}

void writeNode(json::Writer& w, const Node& n) {
  w.BeginObject();
  w.Key("Tag");
  w.String(n.Tag);
  w.Key("Attrs");
  // A node without attributes gets null, not an empty object; fromJSON treats null and a missing
  // member alike.
  if (n.Attrs.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : n.Attrs) {
      w.Key(k);
      writeAttr(w, v);
    }
    w.EndObject();
  }
  w.Key("Content");
  // An empty child list becomes an empty array while no content becomes null, so the two stay
  // distinct when read back.
  struct C {
    json::Writer& w;
    void operator()(std::monostate) const { w.Null(); }
    void operator()(const std::vector<Node>& list) const {
      w.BeginArray();
      for (const auto& c : list) writeNode(w, c);
      w.EndArray();
    }
    void operator()(const Bytes& b) const { w.String(platform::crypto::Base64Encode(b.data)); }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(const JID& j) const { w.String(j.String()); }
  };
  std::visit(C{w}, n.Content);
  w.EndObject();
}

// Decides which parsed addresses fromJSON stores as a JID; text with another server stays a
// string.
bool addressServer(const std::string& server) {
  return server == types::DefaultUserServer || server == types::NewsletterServer || server == types::GroupServer ||
         server == types::BroadcastServer;
}

// The type names of the JSON reader's errors.
std::string_view typeName(const json::Node* j) {
  switch (json::KindOf(j)) {
    case json::Kind::kNull: return "null";
    case json::Kind::kBool: return "boolean";
    case json::Kind::kInteger:
    case json::Kind::kUnsigned:
    case json::Kind::kFloat: return "number";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "array";
    case json::Kind::kObject: return "object";
  }
  return "value";
}

// The member `key` of an object (the last of repeated ones), or null.
const json::Node* member(const json::Node* object, std::string_view key) {
  const json::Node* found = nullptr;
  // The scan runs to the end, since stopping at the first hit would pick the earliest of repeated
  // keys. Names are compared exactly, so "tag" does not stand for "Tag".
  for (size_t i = 0; i < json::ObjectSize(object); ++i) {
    if (auto [k, v] = json::ObjectAt(object, i); k == key) found = v;
  }
  return found;
}

platform::Status fromJSON(Node& n, const json::Node* j) {
  if (json::KindOf(j) != json::Kind::kObject) {
    return platform::Fail("json: cannot unmarshal " + std::string(typeName(j)) + " into Go value of type binary.Node");
  }
  // The result is built in a local node and moved into n at the end, so a failure at any depth
  // leaves the caller's node unchanged.
  Node out;
  if (const json::Node* tag = member(j, "Tag"); tag && json::KindOf(tag) != json::Kind::kNull) {
    if (json::KindOf(tag) != json::Kind::kString) return platform::Fail("json: cannot unmarshal into Node.Tag of type string");
    out.Tag = json::GetString(tag);
  }
  if (const json::Node* attrs = member(j, "Attrs"); attrs && json::KindOf(attrs) != json::Kind::kNull) {
    if (json::KindOf(attrs) != json::Kind::kObject) return platform::Fail("json: cannot unmarshal into Node.Attrs of type map");
    for (size_t i = 0; i < json::ObjectSize(attrs); ++i) {
      auto [key, v] = json::ObjectAt(attrs, i);
      const std::string k(key);
      switch (json::KindOf(v)) {
        // The cast drops the fraction: 1.9 is stored as 1, and -1.9 as -1.
        case json::Kind::kFloat: out.Attrs[k] = static_cast<int64_t>(json::GetDouble(v)); break;
        case json::Kind::kInteger:
        case json::Kind::kUnsigned: out.Attrs[k] = json::GetInt(v); break;
        case json::Kind::kString: {
          const std::string& s = json::GetString(v);
          auto parsed = types::ParseJID(s);
          // Parsing alone does not make an address, because the server must also be one that
          // addressServer accepts. Otherwise the original text is kept, not a reprinted form of
          // it.
          if (parsed && addressServer(parsed->Server)) {
            out.Attrs[k] = *parsed;
          } else {
            out.Attrs[k] = s;
          }
          break;
        }
        case json::Kind::kBool: out.Attrs[k] = json::GetBool(v); break;
        case json::Kind::kNull: out.Attrs[k] = std::monostate{}; break;
        // Arrays and objects have no matching attribute alternative, so they are kept as their
        // JSON text.
        default: out.Attrs[k] = json::Dump(v);
      }
    }
  }
  if (const json::Node* content = member(j, "Content"); content && json::KindOf(content) != json::Kind::kNull) {
    if (json::KindOf(content) == json::Kind::kArray) {
      std::vector<Node> children;
      for (size_t i = 0; i < json::ArraySize(content); ++i) {
        Node child;
        if (auto st = fromJSON(child, json::ArrayAt(content, i)); !st) return st;
        children.push_back(std::move(child));
      }
      out.Content = std::move(children);
    } else if (json::KindOf(content) == json::Kind::kString) {
      // A string Content becomes Bytes, so "aGk=" gives the two bytes of "hi"; text that
      // Base64Decode rejects fails the whole read, including that of the parents.
      auto bytes = platform::crypto::Base64Decode(json::GetString(content));
      if (!bytes) return platform::Fail(bytes.error());
      out.Content = Bytes{std::move(*bytes)};
    } else {
      return platform::Fail("node content must be an array of nodes or a base64 string");
    }
  }
  n = std::move(out);
  return platform::Ok();
}

}  // namespace

// Bytes from the peer that are not UTF-8 are written as U+FFFD, as everywhere
// in the system's JSON.
std::string MarshalJSON(const Node& n) {
  std::string out;
  json::Writer w(out);
  writeNode(w, n);
  return out;
}

platform::Status UnmarshalJSON(Node& n, std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return platform::Fail("invalid JSON");
  // The parsed document must stay alive during this call, since fromJSON walks nodes inside it;
  // what it keeps is copied into n.
  return fromJSON(n, doc->Root());
}

}  // namespace kolvanic::binary
