/*
 * Searches Node trees, reads their attributes by type and prints them as one line of text. Child
 * lookups return copies. Attribute reads go through AttrUtility, which returns a default value on
 * failure and gathers errors, so a caller can make several reads and check OK or Error once at the
 * end. Printing recurses through WriteText, which escapes values, picks a readable form for bytes
 * and uses the chain of ancestors to apply the kSecrets table.
 */
#include "kolvanic/binary/node.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "platform/base/strings.h"

namespace kolvanic::binary {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrintable(std::string_view s) {
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate returns a negative code for malformed UTF-8, so one bad sequence makes the
    // whole value unprintable.
    if (n <= 0) return false;
    if (cp != ' ') {
      const auto cat = utf8proc_category(cp);
      // The constants from LU to SO cover letters through symbols; separators, control, format and
      // unassigned characters lie outside. A line feed in a byte body therefore sends it to hex or
      // a byte count.
      if (cat < UTF8PROC_CATEGORY_LU || cat > UTF8PROC_CATEGORY_SO) return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

// Values come from peers: markup characters are escaped so that a value cannot
// forge another attribute or node in a log line. Inside an attribute quotes and
// line breaks are entities; in a text body a line feed is written as "\n".
std::string escapeMarkup(std::string_view s, bool attribute) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Each input character is handled once, so inserted entities are not escaped again. Escaping
    // the ampersand too keeps a value that already contains an entity distinct from one containing
    // the plain character.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\n': out += attribute ? "&#10;" : "\\n"; break;
      case '\r': out += attribute ? "&#13;" : "\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string hexLower(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

types::Time fromUnit(int64_t v, int64_t unitsPerSecond) {
  if (v == 0) return types::Time{};
  using namespace std::chrono;
  // Saturate instead of overflowing on absurd values from the network.
  const int64_t maxUnits = duration_cast<seconds>(system_clock::duration::max()).count() * unitsPerSecond / 2;
  // The bound is half the clock's range, so the conversions below cannot overflow. With a 64-bit
  // nanosecond clock it is 4611686018 for seconds and 4611686018000 for milliseconds, and negative
  // values are clamped alike.
  v = std::clamp(v, -maxUnits, maxUnits);
  if (unitsPerSecond == 1) return types::Time(duration_cast<system_clock::duration>(seconds(v)));
  return types::Time(duration_cast<system_clock::duration>(milliseconds(v)));
}

// Secrets never reach a log line: the text form prints the content of these
// children as a byte count only, and these attributes as "redacted". One row
// per secret; a rule's `within` names ancestors (any depth) the node must sit
// inside, each with an attribute value when one is given. A node a content
// rule matches is redacted with everything below it.
struct Within {
  std::string_view tag;
  std::string_view attr;   // empty: any
  std::string_view value;
};
// Unused `within` slots are left with an empty tag, which Matches skips.
struct SecretRule {
  std::string_view tag;    // empty: any tag
  std::string_view attr;   // empty: the content; else this attribute
  std::array<Within, 2> within;
};
constexpr SecretRule kSecrets[] = {
    {"tctoken", "", {}},
    {"cstoken", "", {}},
    {"token", "", {{{"tokens", "", ""}}}},
    {"companion_nonce", "", {}},
    {"", "", {{{"link_code_companion_reg", "", ""}}}},  // the link-code pairing material
    {"ref", "", {{{"pair-device", "", ""}}}},           // QR pairing references
    {"primary_ephemeral_identity", "", {}},             // the passkey pairing's nonce
    {"passkey_request_options", "", {}},                // the passkey challenge
    {"", "", {{{"iq", "xmlns", "encrypt"}}}},           // pre-key uploads and fetches
    {"", "", {{{"keys", "", ""}, {"receipt", "type", "retry"}}}},
    {"media_conn", "auth", {}},
};

bool Matches(const SecretRule& rule, const Node& n, const std::vector<const Node*>& ancestors) {
  if (!rule.tag.empty() && rule.tag != n.Tag) return false;
  // All named ancestors must be found, but each is looked up on its own, so neither their order
  // nor their distance matters. A child of "keys" inside a "receipt" whose type is "retry" matches
  // the rule for that pair; the "keys" node itself does not, since a node is not among its own
  // ancestors.
  for (const Within& w : rule.within) {
    if (w.tag.empty()) continue;
    const bool inside = std::any_of(ancestors.begin(), ancestors.end(), [&](const Node* a) {
      if (a->Tag != w.tag) return false;
      if (w.attr.empty()) return true;
      auto it = a->Attrs.find(std::string(w.attr));
      return it != a->Attrs.end() && ValueText(it->second) == w.value;
    });
    if (!inside) return false;
  }
  return true;
}

bool SecretContent(const Node& n, const std::vector<const Node*>& ancestors) {
  return std::any_of(std::begin(kSecrets), std::end(kSecrets),
                     [&](const SecretRule& r) { return r.attr.empty() && Matches(r, n, ancestors); });
}

// Needs a rule that names this attribute: in a media_conn node "auth" is redacted while the other
// attributes print.
bool SecretAttr(const Node& n, std::string_view attr, const std::vector<const Node*>& ancestors) {
  return std::any_of(std::begin(kSecrets), std::end(kSecrets),
                     [&](const SecretRule& r) { return r.attr == attr && Matches(r, n, ancestors); });
}

std::string ByteCount(size_t n) { return "<!-- " + std::to_string(n) + " bytes -->"; }

// The text form of `n` below `ancestors` (nearest last); `secret`: an
// ancestor's content is a secret, so this node's is too.
void WriteText(const Node& n, std::vector<const Node*>& ancestors, bool secret, std::string& out) {
  // The flag is only ever switched on here and is passed down by value, so a secret covers its
  // whole subtree without affecting siblings.
  secret = secret || SecretContent(n, ancestors);
  std::vector<std::string> attrs;
  attrs.reserve(n.Attrs.size());
  for (const auto& [k, v] : n.Attrs) {
    const std::string value = SecretAttr(n, k, ancestors) ? "redacted" : escapeMarkup(ValueText(v), true);
    attrs.push_back(k + "=\"" + value + "\"");
  }
  // Sorts the finished key="value" texts, which can differ from the map's key order: '2' sorts
  // before '=', so an attribute v2 prints ahead of v.
  std::sort(attrs.begin(), attrs.end());
  out += "<" + n.Tag;
  for (const auto& a : attrs) out += " " + a;

  std::string content;
  bool hasLines = false;
  if (auto* list = std::get_if<std::vector<Node>>(&n.Content)) {
    // One vector serves the whole walk: n must be pushed before its children are written and
    // popped after, or later siblings would be matched against a chain that is not theirs.
    ancestors.push_back(&n);
    for (const auto& c : *list) WriteText(c, ancestors, secret, content);
    ancestors.pop_back();
    hasLines = !list->empty();
  } else if (auto* b = std::get_if<Bytes>(&n.Content)) {
    // The secret test has to come first, or a printable secret would be written out. Otherwise
    // printable bytes show as text, up to 128 other bytes as hex, and longer ones as a count.
    if (secret) {
      content = ByteCount(b->data.size());
    } else if (isPrintable(b->data)) {
      content = escapeMarkup(b->data, false);
    } else if (b->data.size() > 128) {
      content = ByteCount(b->data.size());
    } else {
      content = hexLower(b->data);
    }
    hasLines = true;
  } else if (auto* s = std::get_if<std::string>(&n.Content)) {
    content = secret ? ByteCount(s->size()) : escapeMarkup(*s, false);
    hasLines = true;
  } else if (auto* j = std::get_if<JID>(&n.Content)) {
    content = escapeMarkup(j->String(), false);
    hasLines = true;
  }
  // No content and an empty child list both end here as a self-closing tag; an empty text or byte
  // body gets an opening and a closing tag.
  if (!hasLines) {
    out += "/>";
    return;
  }
  out += ">" + content + "</" + n.Tag + ">";
}

}  // namespace

std::string ValueText(const AttrValue& v) {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const JID& j) const { return j.String(); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Bytes& b) const {
      std::string out = "[";
      for (size_t i = 0; i < b.data.size(); ++i) {
        if (i) out += ' ';
        // Without the cast, byte 255 would print as -1 where char is signed. Bytes 1 and 255 give
        // "[1 255]", and no bytes give "[]".
        out += std::to_string(static_cast<unsigned char>(b.data[i]));
      }
      return out + "]";
    }
  };
  return std::visit(V{}, v);
}

std::string KindName(const AttrValue& v) {
  // Looked up by the variant's index, so the names must keep the order of AttrValue's
  // alternatives.
  static const char* names[] = {"<nil>", "string", "types.JID", "int64", "uint64", "bool", "[]uint8"};
  return names[v.index()];
}

std::string KindName(const NodeContent& v) {
  // Follows the order of NodeContent, which differs from AttrValue: bytes are index 2 here and 6
  // there.
  static const char* names[] = {"<nil>", "[]binary.Node", "[]uint8", "string", "types.JID"};
  return names[v.index()];
}

platform::Error ErrorList(const std::vector<platform::Error>& errs) {
  std::string format = "[";
  for (size_t i = 0; i < errs.size(); ++i) format += i ? " %w" : "%w";
  format += "]";
  return platform::Error::WrapAll(errs, format);
}

std::vector<Node> Node::GetChildren() const {
  if (auto* list = std::get_if<std::vector<Node>>(&Content)) return *list;
  return {};
}

std::vector<Node> Node::GetChildrenByTag(std::string_view tag) const {
  std::vector<Node> out;
  if (auto* list = std::get_if<std::vector<Node>>(&Content)) {
    for (const auto& c : *list) {
      if (c.Tag == tag) out.push_back(c);
    }
  }
  return out;
}

std::pair<Node, bool> Node::GetOptionalChildByTagPath(const std::vector<std::string_view>& tags) const {
  // The pointer moves down the tree without copying; only the result is copied. An empty path
  // returns this node with true. There is no backtracking: for the path a, b, a first a without a
  // b ends the search even if a second a has one.
  const Node* cur = this;
  for (auto tag : tags) {
    const Node* next = nullptr;
    if (auto* list = std::get_if<std::vector<Node>>(&cur->Content)) {
      for (const auto& c : *list) {
        if (c.Tag == tag) {
          next = &c;
          break;
        }
      }
    }
    if (!next) return {*cur, false};
    cur = next;
  }
  return {*cur, true};
}

// The returned utility keeps a pointer to Attrs, so this node must outlive it.
AttrUtility Node::AttrGetter() const { return AttrUtility(Attrs); }

std::string Node::String() const {
  // The walk begins without ancestors, so a `within` rule can match only tags found from this node
  // down.
  std::vector<const Node*> ancestors;
  std::string out;
  WriteText(*this, ancestors, false, out);
  return out;
}

// --- AttrUtility ---

std::pair<std::string, bool> AttrUtility::GetString(std::string_view name, bool required) {
  // The required flag affects only a missing attribute. One that holds another kind records an
  // error even for an optional read.
  auto it = attrs_->find(std::string(name));
  if (it == attrs_->end()) {
    if (required) errors_.emplace_back("didn't find required attribute '" + std::string(name) + "'");
    return {"", false};
  }
  if (auto* s = std::get_if<std::string>(&it->second)) return {*s, true};
  errors_.emplace_back("expected attribute '" + std::string(name) + "' to be string, but was " + KindName(it->second));
  return {"", false};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view name, bool required) {
  auto it = attrs_->find(std::string(name));
  if (it == attrs_->end()) {
    if (required) errors_.emplace_back("didn't find required JID attribute '" + std::string(name) + "'");
    return {types::JID{}, false};
  }
  if (auto* j = std::get_if<types::JID>(&it->second)) return {*j, true};
  errors_.emplace_back("expected attribute '" + std::string(name) + "' to be JID, but was " + KindName(it->second));
  return {types::JID{}, false};
}

// Gives nothing both for a missing attribute and for one of the wrong kind; only the second case
// records an error.
std::optional<types::JID> AttrUtility::OptionalJID(std::string_view name) {
  auto [j, ok] = GetJID(name, false);
  if (!ok) return std::nullopt;
  return j;
}

std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view name, bool required) {
  // Goes through GetString, so the number must be stored as text such as "42"; an attribute
  // holding an int64_t is reported as the wrong kind.
  auto [s, ok] = GetString(name, required);
  if (!ok) return {0, false};
  auto v = types::ParseInt64(s);
  if (!v) {
    errors_.push_back(platform::Wrapf(v.error(), "failed to parse int in attribute '" + std::string(name) + "': %w"));
    return {0, false};
  }
  return {*v, true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view name, bool required) {
  auto [s, ok] = GetString(name, required);
  if (!ok) return {0, false};
  auto v = types::ParseUint64(s);
  if (!v) {
    errors_.push_back(platform::Wrapf(v.error(), "failed to parse uint in attribute '" + std::string(name) + "': %w"));
    return {0, false};
  }
  return {*v, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view name, bool required) {
  auto [s, ok] = GetString(name, required);
  if (!ok) return {false, false};
  // Only these exact spellings count; "yes" or "tRUE" is an error. The second member of the result
  // separates a real false from a failed read, which also returns false.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return {true, true};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {false, true};
  platform::Error parse("strconv.ParseBool: parsing " + platform::Quote(s) + ": invalid syntax");
  errors_.push_back(platform::Wrapf(parse, "failed to parse bool in attribute '" + std::string(name) + "': %w"));
  return {false, false};
}

std::pair<types::Time, bool> AttrUtility::GetUnixTime(std::string_view name, bool required) {
  auto [v, ok] = GetInt64(name, required);
  if (!ok) return {types::Time{}, false};
  return {fromUnit(v, 1), true};
}

std::pair<types::Time, bool> AttrUtility::GetUnixMilli(std::string_view name, bool required) {
  auto [v, ok] = GetInt64(name, required);
  if (!ok) return {types::Time{}, false};
  // A value of 1500 becomes 1.5 seconds after 1970, where GetUnixTime would make it 1500 seconds.
  return {fromUnit(v, 1000), true};
}

std::optional<platform::Error> AttrUtility::Error() const {
  if (errors_.empty()) return std::nullopt;
  return ErrorList(errors_);
}

}  // namespace kolvanic::binary
