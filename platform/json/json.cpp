#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/base/strings.h"

namespace platform::json {

// ---- writing ----

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0, start = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n = ValidUTF8At(s, i);
    if (n == 0) {
      flush(i);
      out += "\xEF\xBF\xBD";
      start = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
}
void Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
}
void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}
void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void Writer::Key(std::string_view k) {
  Separate();
  AppendQuoted(out_, k);
  out_ += ':';
  after_key_ = true;
}
void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}
void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    ok_ = false;
    out_ += "null";
    return;
  }
  // Plain notation between 1e-6 and 1e21, exponent form outside, like the
  // service's own encoder; "e-07" is written "e-7".
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out_ += s;
}
void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}
void Writer::Null() {
  Separate();
  out_ += "null";
}
void Writer::RawText(std::string_view text) {
  Separate();
  if (text.empty()) {
    out_ += "null";
  } else {
    out_ += text;
  }
}

// ---- reading ----

struct Node {
  nlohmann::ordered_json j;
};
static_assert(sizeof(Node) == sizeof(nlohmann::ordered_json));

static const nlohmann::ordered_json& J(const Node* n) { return *reinterpret_cast<const nlohmann::ordered_json*>(n); }
static const Node* N(const nlohmann::ordered_json& j) { return reinterpret_cast<const Node*>(&j); }

struct Document::Impl {
  nlohmann::ordered_json root;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

static std::string ReplaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = ValidUTF8At(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

static bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = ValidUTF8At(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Nesting deeper than this is refused before parsing, so that no reader or
// writer of a document recurses without bound.
constexpr int kMaxDepth = 1000;

static bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Document> Document::Parse(std::string_view text) {
  if (TooDeep(text)) return Fail("json: exceeded max depth");
  Document d;
  try {
    if (IsValidUTF8(text)) {
      d.impl_->root = nlohmann::ordered_json::parse(text.begin(), text.end());
    } else {
      std::string clean = ReplaceInvalidUTF8(text);
      d.impl_->root = nlohmann::ordered_json::parse(clean);
    }
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) msg = msg.substr(p + 2);
    return Fail("json: " + msg);
  }
  return d;
}

const Node* Document::Root() const { return N(impl_->root); }

Kind KindOf(const Node* n) {
  switch (J(n).type()) {
    case nlohmann::json::value_t::null: return Kind::kNull;
    case nlohmann::json::value_t::boolean: return Kind::kBool;
    case nlohmann::json::value_t::number_integer: return Kind::kInteger;
    case nlohmann::json::value_t::number_unsigned: return Kind::kUnsigned;
    case nlohmann::json::value_t::number_float: return Kind::kFloat;
    case nlohmann::json::value_t::string: return Kind::kString;
    case nlohmann::json::value_t::array: return Kind::kArray;
    case nlohmann::json::value_t::object: return Kind::kObject;
    default: return Kind::kNull;
  }
}

std::string_view KindName(const Node* n) {
  switch (KindOf(n)) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInteger:
    case Kind::kUnsigned:
    case Kind::kFloat: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

bool GetBool(const Node* n) { return J(n).get<bool>(); }
int64_t GetInt(const Node* n) { return J(n).get<int64_t>(); }
uint64_t GetUint(const Node* n) { return J(n).get<uint64_t>(); }
double GetDouble(const Node* n) { return J(n).get<double>(); }
const std::string& GetString(const Node* n) { return J(n).get_ref<const std::string&>(); }
size_t ArraySize(const Node* n) { return J(n).size(); }
const Node* ArrayAt(const Node* n, size_t i) { return N(J(n)[i]); }
size_t ObjectSize(const Node* n) { return J(n).size(); }

std::pair<std::string_view, const Node*> ObjectAt(const Node* n, size_t i) {
  const auto& obj = J(n).get_ref<const nlohmann::ordered_json::object_t&>();
  auto it = obj.begin() + static_cast<std::ptrdiff_t>(i);
  return {it->first, N(it->second)};
}

static void DumpTo(Writer& w, const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: w.Null(); break;
    case nlohmann::json::value_t::boolean: w.Bool(j.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: w.Int(j.get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: w.Uint(j.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: w.Double(j.get<double>()); break;
    case nlohmann::json::value_t::string: w.String(j.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : j) DumpTo(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.Key(it.key());
        DumpTo(w, it.value());
      }
      w.EndObject();
      break;
    default: w.Null();
  }
}

std::string Dump(const Node* n) {
  std::string out;
  Writer w(out);
  DumpTo(w, J(n));
  return out;
}

Error TypeError(const Node* n, std::string_view want, std::string_view field) {
  std::string msg = "json: cannot unmarshal ";
  msg += KindName(n);
  msg += field.empty() ? " into value" : " into field ";
  msg += field;
  msg += " of type ";
  msg += want;
  return Error(std::move(msg));
}

int MatchField(std::string_view k, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (k == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < count; ++i)
    if (EqualFoldASCII(k, names[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace platform::json
