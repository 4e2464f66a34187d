// Nodes: the XML-like trees that the encrypted transport exchanges after the
// Noise handshake, with child navigation, typed attribute reads that collect
// their errors, the one-line text form written to the debug log, and the
// JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "platform/base/error.h"

namespace kolvanic::binary {

using types::JID;

// A raw byte body or value, kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Node;

// An attribute value. Decoded nodes hold only texts and addresses; nodes
// built to be sent may also hold numbers, booleans and bytes. Nothing and
// the empty text count as absent.
using AttrValue = std::variant<std::monostate, std::string, JID, int64_t, uint64_t, bool, Bytes>;
using AttrMap = std::map<std::string, AttrValue>;
// A body: nothing, children, bytes, a text or an address.
using NodeContent = std::variant<std::monostate, std::vector<Node>, Bytes, std::string, JID>;

class AttrUtility;

struct Node {
  std::string Tag;
  AttrMap Attrs;
  NodeContent Content;

  bool operator==(const Node&) const = default;

  // The children when the content is a child list, otherwise none.
  std::vector<Node> GetChildren() const;
  std::vector<Node> GetChildrenByTag(std::string_view tag) const;
  // Walks one level per tag taking the first match. When a level has no
  // match, found is false and the node is the last one reached.
  std::pair<Node, bool> GetOptionalChildByTagPath(const std::vector<std::string_view>& tags) const;
  template <class... T>
  std::pair<Node, bool> GetOptionalChildByTag(T&&... tags) const {
    return GetOptionalChildByTagPath({std::string_view(tags)...});
  }
  template <class... T>
  Node GetChildByTag(T&&... tags) const {
    return GetOptionalChildByTagPath({std::string_view(tags)...}).first;
  }
  AttrUtility AttrGetter() const;

  // One line of XML-like text, the form in which nodes are logged. Secrets
  // (tokens, nonces, key material) print as a byte count, the media
  // connection's "auth" as "redacted".
  std::string String() const;
};

// The text of an attribute value or a content value as the node text prints it.
std::string ValueText(const AttrValue& v);
// The kind of a value, named as the error texts name it ("string", "types.JID" ...).
std::string KindName(const AttrValue& v);
std::string KindName(const NodeContent& v);

// A list of errors that is itself an error: "[first second ...]".
platform::Error ErrorList(const std::vector<platform::Error>& errs);

// Typed reads of one node's attributes; errors collect until OK or Error.
class AttrUtility {
 public:
  explicit AttrUtility(const AttrMap& attrs) : attrs_(&attrs) {}

  std::pair<std::string, bool> GetString(std::string_view name, bool required);
  std::pair<types::JID, bool> GetJID(std::string_view name, bool required);
  std::pair<int64_t, bool> GetInt64(std::string_view name, bool required);
  std::pair<uint64_t, bool> GetUint64(std::string_view name, bool required);
  std::pair<bool, bool> GetBool(std::string_view name, bool required);
  // Seconds or milliseconds since 1970; 0 gives the zero time.
  std::pair<types::Time, bool> GetUnixTime(std::string_view name, bool required);
  std::pair<types::Time, bool> GetUnixMilli(std::string_view name, bool required);

  std::string String(std::string_view name) { return GetString(name, true).first; }
  std::string OptionalString(std::string_view name) { return GetString(name, false).first; }
  types::JID JID(std::string_view name) { return GetJID(name, true).first; }
  std::optional<types::JID> OptionalJID(std::string_view name);
  types::JID OptionalJIDOrEmpty(std::string_view name) { return GetJID(name, false).first; }
  int64_t Int(std::string_view name) { return GetInt64(name, true).first; }
  int64_t OptionalInt(std::string_view name) { return GetInt64(name, false).first; }
  uint64_t Uint64(std::string_view name) { return GetUint64(name, true).first; }
  bool Bool(std::string_view name) { return GetBool(name, true).first; }
  bool OptionalBool(std::string_view name) { return GetBool(name, false).first; }
  types::Time UnixTime(std::string_view name) { return GetUnixTime(name, true).first; }
  types::Time OptionalUnixTime(std::string_view name) { return GetUnixTime(name, false).first; }
  types::Time UnixMilli(std::string_view name) { return GetUnixMilli(name, true).first; }

  bool OK() const { return errors_.empty(); }
  // Nothing when OK, otherwise the collected errors as one ErrorList.
  std::optional<platform::Error> Error() const;
  const std::vector<platform::Error>& Errors() const { return errors_; }

 private:
  const AttrMap* attrs_;
  std::vector<platform::Error> errors_;
};

// The JSON form: {"Tag":..,"Attrs":..,"Content":..}; addresses as text, bytes as base64.
std::string MarshalJSON(const Node& n);
platform::Status UnmarshalJSON(Node& n, std::string_view json);

}  // namespace kolvanic::binary
