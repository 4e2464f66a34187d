// Scripts of server-driven UI bundles: calls in a parenthesised prefix
// notation over literal values, e.g. (ts.action.X 1, "a"). Parsed into a tree
// of nodes, renamed from minified names, printed as indented text or as the
// one-line text that goes back into JSON. Scripts are never run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace platform::json {
class Writer;
struct Node;
}  // namespace platform::json

namespace parlox::tessera {

struct Unminifier;

using TesseraScriptID = std::string;
using TesseraVariableID = std::string;
using TesseraPayloadID = std::string;
using TesseraTemplateID = std::string;
using TesseraComponentID = std::string;
using TesseraAttributeID = std::string;
using TesseraFunctionID = std::string;

// The illegal-value marker: a value of its own, empty type.
struct TesseraIllegalValue {
  bool operator==(const TesseraIllegalValue&) const = default;
};

// A plain value: null, boolean, 64-bit integer, 64-bit float, text, list,
// map from text, or the illegal-value marker.
struct TesseraValue {
  using List = std::vector<TesseraValue>;
  using Map = std::map<std::string, TesseraValue>;
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, List, Map, TesseraIllegalValue> v{nullptr};

  TesseraValue() = default;
  TesseraValue(std::nullptr_t) {}
  TesseraValue(bool b) : v(b) {}
  TesseraValue(int i) : v(int64_t{i}) {}
  TesseraValue(int64_t i) : v(i) {}
  TesseraValue(double d) : v(d) {}
  TesseraValue(std::string s) : v(std::move(s)) {}
  TesseraValue(const char* s) : v(std::string(s)) {}
  TesseraValue(List l) : v(std::move(l)) {}
  TesseraValue(Map m) : v(std::move(m)) {}
  TesseraValue(TesseraIllegalValue x) : v(x) {}
  bool operator==(const TesseraValue&) const = default;
};

// Decodes any JSON value as a plain value; every number becomes a float.
TesseraValue ValueFromJSON(const platform::json::Node* n);
// Writes a plain value as JSON (the illegal-value marker as an empty object).
void WriteValue(platform::json::Writer& w, const TesseraValue& v);
// The JSON text of a plain value; fails for a float JSON cannot hold.
platform::Result<std::string> ValueJSON(const TesseraValue& v);

// Fixed marker of ParseAny when the next token is ")": the end of an argument list.
extern const platform::Error ErrEndOfFuncall;

// Every parse error carries the byte offset where it was found.
struct ScriptParseError : platform::ErrorDetail {
  explicit ScriptParseError(size_t p) : Position(p) {}
  size_t Position;
};

// Calls nested deeper than this are refused, so a hostile script cannot
// exhaust the stack (of the parser or of printing and renaming later).
constexpr int kMaxScriptDepth = 200;

struct TesseraScriptLiteral {
  TesseraValue Value;

  // Parses a literal at `pos` (after separators); the position after it.
  platform::Result<size_t> Parse(std::string_view text, size_t pos);
  platform::Status Print(std::ostream& w, std::string_view indent) const;
  void Unminify(const Unminifier& u);
  bool operator==(const TesseraScriptLiteral&) const = default;
};

struct TesseraScriptNode;

struct TesseraScriptFuncall {
  TesseraFunctionID Function;
  std::vector<TesseraScriptNode> Args;

  // Parses a call whose "(" is at `pos`; the position after its ")".
  platform::Result<size_t> Parse(std::string_view text, size_t pos);
  platform::Status Print(std::ostream& w, std::string_view indent) const;
  void Unminify(const Unminifier& u);
  bool operator==(const TesseraScriptFuncall&) const;
};

// Exactly one content: a call or a literal (empty only before parsing).
struct TesseraScriptNode {
  std::variant<std::monostate, TesseraScriptFuncall, TesseraScriptLiteral> Content;

  // Parses one node at `pos`: a call, a literal, or the ErrEndOfFuncall marker at ")".
  platform::Result<size_t> ParseAny(std::string_view text, size_t pos);
  platform::Status Print(std::ostream& w, std::string_view indent) const;
  void Unminify(const Unminifier& u);
  bool operator==(const TesseraScriptNode&) const = default;
};

inline bool TesseraScriptFuncall::operator==(const TesseraScriptFuncall& o) const {
  return Function == o.Function && Args == o.Args;
}

// A literal's value with nested literals unwrapped; booleans become 1 or 0
// when `boolsAsInts` is set.
TesseraValue Flatten(const TesseraScriptLiteral& lit, bool boolsAsInts);
// A plain value (as decoded from JSON) as a script literal.
TesseraScriptLiteral TesseraLiteralFromJavaScript(const TesseraValue& v);

// A script in a tree or a bundle; its JSON form is one text.
struct TesseraTreeScript {
  TesseraScriptNode AST;

  static platform::Result<TesseraTreeScript> UnmarshalJSON(std::string_view json);
  platform::Result<std::string> MarshalJSON() const;
  // The one-line text form (tab first) that MarshalJSON writes as a JSON string.
  platform::Result<std::string> Text() const;
  platform::Status Print(std::ostream& w, std::string_view indent) const { return AST.Print(w, indent); }
  void Unminify(const Unminifier& u) { AST.Unminify(u); }
  bool operator==(const TesseraTreeScript&) const = default;
};

// Parses a script from a JSON node that must be a text.
platform::Result<TesseraTreeScript> ScriptFromJSON(const platform::json::Node* n);
// Parses script text from position 0 ("script: %w" on failure).
platform::Result<TesseraTreeScript> ParseScriptText(std::string_view text);

// Go-style %q of one byte read as a character: 'x', '\t', '\x01'.
std::string QuoteChar(unsigned char c);

}  // namespace parlox::tessera
