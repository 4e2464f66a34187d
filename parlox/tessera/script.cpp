/*
 * Parses scripts into trees, renames them, and prints them as indented text or as one line for
 * JSON. The parser is a recursive descent: ParseNode picks a call or a literal, ParseCall calls it
 * back for each argument, and a successful step returns the position after what it read. The end
 * of an argument list travels as an error, ErrEndOfFuncall, which ParseCall turns back into
 * success. The one-line form reuses the indented printer with a marker word as indent, then folds
 * the marked line breaks into spaces.
 */
#include "parlox/tessera/script.h"

#include <charconv>
#include <cstdio>
#include <sstream>

#include "parlox/tessera/names.h"
#include "platform/base/strings.h"
#include "platform/json/json.h"

namespace parlox::tessera {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

// Works as a signal between ParseNode and ParseCall. It comes out as a real error only when
// parsing starts at a ")" that closes nothing.
const Error ErrEndOfFuncall = Error::Sentinel("end of funcall");

namespace {

// The position goes in as a detail, apart from the text, so ParseCall can read it back with As.
Error ParseErr(size_t pos, std::string text) {
  return Error::WithDetail(std::move(text), std::make_shared<ScriptParseError>(pos));
}

// The marker keeps its identity (Is) and carries the position of the ")".
Error EndOfFuncallAt(size_t pos) { return Error::WrapAll({ErrEndOfFuncall, ParseErr(pos, "")}, "%w"); }

// A line break is no separator, which is why the text form of a script must be one line.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }
// Tab is not in this set: it may stand between tokens after a space or a comma, but it cannot
// directly end a name or a number.
bool IsTokenEnd(char c) { return c == ' ' || c == '(' || c == ')' || c == ','; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
bool IsNumberChar(char c) { return c == '-' || c == '.' || (c >= '0' && c <= '9'); }

size_t SkipSeparators(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSeparator(text[pos])) ++pos;
  return pos;
}

// Covers code points up to 0xFFFF, enough for a byte or four hex digits. For example 0xE9 gives C3
// A9.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<size_t> ParseNode(TesseraScriptNode& node, std::string_view text, size_t pos, int depth);

// Reads the name, then arguments until the marker comes back. In (f 1) the name ends at 2, the
// literal ends at 4, and there ParseNode reports the ")", so the result is 5.
Result<size_t> ParseCall(TesseraScriptFuncall& call, std::string_view text, size_t pos, int depth) {
  // The outermost call has depth 0 and the limit itself is allowed, so 201 nested calls pass and
  // one more is refused. Print and Unminify recurse over the same tree and have no check of their
  // own.
  if (depth > kMaxScriptDepth) return Fail(ParseErr(pos, "script nested too deeply"));
  // The character at pos is stepped over unseen, so callers must have found "(" there.
  size_t i = SkipSeparators(text, pos + 1);
  size_t start = i;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  if (i >= text.size()) return Fail(ParseErr(i, "eof during func name"));
  std::string_view name = text.substr(start, i - start);
  if (!IsTokenEnd(text[i])) {
    return Fail(ParseErr(i, "unexpected char " + QuoteChar(text[i]) + " in func name " + platform::Quote(name)));
  }
  // Reached for (), where the ")" ends a name of no characters.
  if (name.empty()) return Fail(ParseErr(i, "bad char " + QuoteChar(text[i]) + " instead of func name"));
  call.Function = std::string(name);
  // A call object may be parsed into twice; without this the old arguments would stay in front.
  call.Args.clear();
  for (;;) {
    TesseraScriptNode arg;
    auto next = ParseNode(arg, text, i, depth + 1);
    if (!next) {
      // Other errors go up unchanged and keep the position where they were found. The marker
      // cannot pass beyond the innermost open call, since it is consumed here.
      if (!platform::Is(next.error(), ErrEndOfFuncall)) return next;
      size_t p = SkipSeparators(text, platform::As<ScriptParseError>(next.error())->Position);
      if (p >= text.size() || text[p] != ')') return Fail(ParseErr(p, "eof during close paren"));
      return p + 1;
    }
    call.Args.push_back(std::move(arg));
    i = *next;
  }
}

Result<size_t> ParseString(std::string& out, std::string_view text, size_t pos) {
  out.clear();
  size_t i = pos + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return Fail(ParseErr(i, "backslash at eof"));
    char e = text[i + 1];
    if (e == 'n') {
      out += '\n';
      i += 2;
    } else if (e == 'u') {
      // Needs the six characters of the escape and at least one more, as the closing quote must
      // still follow.
      if (i + 6 >= text.size()) return Fail(ParseErr(i, "got eof during unicode escape sequence"));
      std::string_view esc = text.substr(i, 6);
      uint32_t cp = 0;
      bool ok = true;
      for (size_t k = 2; k < 6; ++k) {
        int d = HexDigit(esc[k]);
        if (d < 0) ok = false;
        // A bad digit counts as 0 so the loop can finish; ok makes the escape fail afterwards.
        cp = cp * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) ok = false;  // a lone surrogate half is no character
      if (!ok) return Fail(ParseErr(i, "parsing unicode escape " + platform::Quote(esc) + ": invalid syntax"));
      AppendUTF8(out, cp);
      i += 6;
    } else {
      // Any other escaped character stands for itself, which covers the quote and the backslash.
      out += e;
      i += 2;
    }
  }
  return Fail(ParseErr(pos, "unterminated string literal"));
}

Result<size_t> ParseLiteral(TesseraScriptLiteral& lit, std::string_view text, size_t pos) {
  pos = SkipSeparators(text, pos);
  if (pos >= text.size()) return Fail(ParseErr(pos, "eof at toplevel"));
  char first = text[pos];
  if (IsNumberChar(first)) {
    size_t end = pos;
    while (end < text.size() && IsNumberChar(text[end])) ++end;
    if (end < text.size()) {
      if (!IsTokenEnd(text[end])) {
        return Fail(ParseErr(end, "unexpected char " + QuoteChar(text[end]) + " in numeric literal"));
      }
      std::string_view run = text.substr(pos, end - pos);
      const char* b = run.data();
      const char* e = run.data() + run.size();
      std::from_chars_result r;
      // A dot decides the type: 1.0 is kept as a double and 1 as an int64, and the two compare
      // unequal.
      if (run.find('.') != std::string_view::npos) {
        double d = 0;
        r = std::from_chars(b, e, d);
        lit.Value = d;
      } else {
        int64_t n = 0;
        r = std::from_chars(b, e, n);
        lit.Value = n;
      }
      if (r.ec == std::errc::result_out_of_range) {
        return Fail(ParseErr(pos, "parsing " + platform::Quote(run) + ": value out of range"));
      }
      // from_chars stops at the first character that does not fit, so for 1-2 it reads 1 and r.ptr
      // falls short of e.
      if (r.ec != std::errc() || r.ptr != e) {
        return Fail(ParseErr(pos, "parsing " + platform::Quote(run) + ": invalid syntax"));
      }
      return end;
    }
    // A run that reaches the end of the text is not a number.
  } else if (first == '"') {
    std::string s;
    auto next = ParseString(s, text, pos);
    if (next) lit.Value = std::move(s);
    return next;
  } else {
    std::string_view rest = text.substr(pos);
    // A keyword counts only when at least one more byte follows it.
    if (rest.size() > 4 && rest.starts_with("null")) {
      lit.Value = nullptr;
      return pos + 4;
    }
    if (rest.size() > 4 && rest.starts_with("true")) {
      lit.Value = true;
      return pos + 4;
    }
    if (rest.size() > 5 && rest.starts_with("false")) {
      lit.Value = false;
      return pos + 5;
    }
  }
  // Also reached by a number at the very end of the text: 12 alone gives unknown char '1'.
  return Fail(ParseErr(pos, "unknown char " + QuoteChar(first)));
}

Result<size_t> ParseNode(TesseraScriptNode& node, std::string_view text, size_t pos, int depth) {
  pos = SkipSeparators(text, pos);
  if (pos >= text.size()) return Fail(ParseErr(pos, "eof at toplevel"));
  if (text[pos] == '(') {
    TesseraScriptFuncall call;
    auto next = ParseCall(call, text, pos, depth);
    // Content is set only on success, so a failed parse leaves the node as it was.
    if (next) node.Content = std::move(call);
    return next;
  }
  // The ")" is not consumed; ParseCall does that from the position carried in the marker.
  if (text[pos] == ')') return Fail(EndOfFuncallAt(pos));
  TesseraScriptLiteral lit;
  auto next = ParseLiteral(lit, text, pos);
  if (next) node.Content = std::move(lit);
  return next;
}

// Rebuilds lists and maps element by element, so booleans are converted at any depth: [true,
// [false]] gives [1, [0]].
TesseraValue FlattenValue(const TesseraValue& v, bool boolsAsInts) {
  if (auto* b = std::get_if<bool>(&v.v)) return boolsAsInts ? TesseraValue(int64_t{*b ? 1 : 0}) : TesseraValue(*b);
  if (auto* l = std::get_if<TesseraValue::List>(&v.v)) {
    TesseraValue::List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(FlattenValue(e, boolsAsInts));
    return out;
  }
  if (auto* m = std::get_if<TesseraValue::Map>(&v.v)) {
    TesseraValue::Map out;
    for (const auto& [k, e] : *m) out.emplace(k, FlattenValue(e, boolsAsInts));
    return out;
  }
  return v;
}

}  // namespace

std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {  // C1 controls, no-break space and soft hyphen are not printable
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  std::string out = "'";
  AppendUTF8(out, c);
  out += '\'';
  return out;
}

// ---- plain values as JSON ----

TesseraValue ValueFromJSON(const platform::json::Node* n) {
  using platform::json::Kind;
  switch (platform::json::KindOf(n)) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return platform::json::GetBool(n);
    case Kind::kInteger:
    case Kind::kUnsigned:
    // Whole numbers above 2^53 may lose their last digits as doubles: 9007199254740993 becomes
    // 9007199254740992.
    case Kind::kFloat: return platform::json::GetDouble(n);
    case Kind::kString: return platform::json::GetString(n);
    case Kind::kArray: {
      TesseraValue::List l;
      size_t size = platform::json::ArraySize(n);
      l.reserve(size);
      for (size_t i = 0; i < size; ++i) l.push_back(ValueFromJSON(platform::json::ArrayAt(n, i)));
      return l;
    }
    case Kind::kObject: {
      TesseraValue::Map m;
      size_t size = platform::json::ObjectSize(n);
      for (size_t i = 0; i < size; ++i) {
        auto [k, v] = platform::json::ObjectAt(n, i);
        m.insert_or_assign(std::string(k), ValueFromJSON(v));
      }
      return m;
    }
  }
  return nullptr;
}

void WriteValue(platform::json::Writer& w, const TesseraValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, TesseraValue::List>) {
          w.BeginArray();
          for (const auto& e : x) WriteValue(w, e);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, TesseraValue::Map>) {
          w.BeginObject();
          for (const auto& [k, e] : x) {
            // The map is sorted, so keys come out in byte order and not in the order they were
            // read.
            w.Key(k);
            WriteValue(w, e);
          }
          w.EndObject();
        } else {
          // Read back, this becomes an empty map; the marker itself does not survive JSON.
          w.BeginObject();
          w.EndObject();
        }
      },
      v.v);
}

Result<std::string> ValueJSON(const TesseraValue& v) {
  std::string out;
  platform::json::Writer w(out);
  WriteValue(w, v);
  if (!w.ok()) return Fail("json: unsupported value");
  return out;
}

// ---- parsing ----

Result<size_t> TesseraScriptNode::ParseAny(std::string_view text, size_t pos) { return ParseNode(*this, text, pos, 0); }

Result<size_t> TesseraScriptFuncall::Parse(std::string_view text, size_t pos) { return ParseCall(*this, text, pos, 0); }

Result<size_t> TesseraScriptLiteral::Parse(std::string_view text, size_t pos) { return ParseLiteral(*this, text, pos); }

// ---- printing ----

Status TesseraScriptLiteral::Print(std::ostream& w, std::string_view indent) const {
  auto text = ValueJSON(Flatten(*this, false));
  if (!text) return Fail(text.error());
  w << indent << *text;
  if (!w) return Fail("write failed");
  return platform::Ok();
}

// Each argument starts on its own line, two spaces deeper, and the ")" follows the last one
// directly. (f 1 2) therefore takes three lines, the last being "  2)", while a call without
// arguments stays on one line.
Status TesseraScriptFuncall::Print(std::ostream& w, std::string_view indent) const {
  w << indent << '(' << Function;
  if (!Args.empty()) w << '\n';
  std::string inner = std::string(indent) + "  ";
  for (size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) w << '\n';
    if (auto st = Args[i].Print(w, inner); !st) return st;
  }
  w << ')';
  if (!w) return Fail("write failed");
  return platform::Ok();
}

Status TesseraScriptNode::Print(std::ostream& w, std::string_view indent) const {
  if (auto* c = std::get_if<TesseraScriptFuncall>(&Content)) return c->Print(w, indent);
  if (auto* l = std::get_if<TesseraScriptLiteral>(&Content)) return l->Print(w, indent);
  // A node still holding its initial empty content is refused here, not printed as nothing.
  return Fail("empty script node");
}

// ---- renaming ----

void TesseraScriptFuncall::Unminify(const Unminifier& u) {
  if (auto* full = Unminifier::Lookup(u.Functions.get(), Function)) Function = *full;
  for (auto& a : Args) a.Unminify(u);
}

void TesseraScriptLiteral::Unminify(const Unminifier& u) {
  if (auto* s = std::get_if<std::string>(&Value.v)) {
    // The match is on the text alone, whatever role the string has in the call.
    if (auto* key = Unminifier::Lookup(&u.Variables, *s)) Value = *key;
  }
}

void TesseraScriptNode::Unminify(const Unminifier& u) {
  std::visit(
      [&](auto& c) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) c.Unminify(u);
      },
      Content);
}

// ---- literal conversions ----

TesseraValue Flatten(const TesseraScriptLiteral& lit, bool boolsAsInts) { return FlattenValue(lit.Value, boolsAsInts); }

TesseraScriptLiteral TesseraLiteralFromJavaScript(const TesseraValue& v) { return TesseraScriptLiteral{v}; }

// ---- JSON form ----

namespace {
// Serves as the indent when a script is printed for JSON, so that the printer's own line breaks
// can be found again.
constexpr std::string_view kIndentWord = "TESSERA_INDENT";

// Replaces every match of "\n?TESSERA_INDENT *" by one space.
std::string JoinIndentedLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t word = std::string_view::npos;
    if (s.substr(i).starts_with(kIndentWord)) {
      word = i;
    } else if (s[i] == '\n' && s.substr(i + 1).starts_with(kIndentWord)) {
      word = i + 1;
    }
    if (word == std::string_view::npos) {
      out += s[i++];
      continue;
    }
    i = word + kIndentWord.size();
    while (i < s.size() && s[i] == ' ') ++i;
    // One space replaces the break, the marker and the nesting spaces, whatever the depth.
    out += ' ';
  }
  return out;
}
}  // namespace

Result<std::string> TesseraTreeScript::Text() const {
  std::ostringstream printed;
  // For (f 1) the printer gives TESSERA_INDENT(f, a line break, TESSERA_INDENT, two spaces and 1).
  // Joining makes that " (f 1)", hence a tab and a space in front; both are separators, so the
  // parser skips them when the text is read again.
  if (auto st = AST.Print(printed, kIndentWord); !st) return Fail(st.error());
  return "\t" + JoinIndentedLines(printed.str());
}

Result<std::string> TesseraTreeScript::MarshalJSON() const {
  auto text = Text();
  if (!text) return text;
  std::string out;
  platform::json::AppendQuoted(out, *text);
  return out;
}

Result<TesseraTreeScript> ParseScriptText(std::string_view text) {
  TesseraTreeScript s;
  if (auto next = s.AST.ParseAny(text, 0); !next) return Fail(platform::Wrapf(next.error(), "script: %w"));
  return s;
}

Result<TesseraTreeScript> ScriptFromJSON(const platform::json::Node* n) {
  // A JSON null is refused here as well, not taken as an empty script.
  if (platform::json::KindOf(n) != platform::json::Kind::kString) {
    return Fail(platform::Wrapf(platform::json::TypeError(n, "string", ""), "script: %w"));
  }
  return ParseScriptText(platform::json::GetString(n));
}

Result<TesseraTreeScript> TesseraTreeScript::UnmarshalJSON(std::string_view json) {
  // The script keeps its own copies of names and strings, so it may outlive this document.
  auto doc = platform::json::Document::Parse(json);
  if (!doc) return Fail(doc.error());
  return ScriptFromJSON(doc->Root());
}

}  // namespace parlox::tessera
