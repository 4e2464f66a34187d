// JSON for records with named fields, by the system's rules:
// writing: no whitespace, fields in declared order, omit-when-empty fields left
// out when false/zero/empty/absent, map keys in ascending byte order, absent
// lists and records (std::nullopt) as null, "<" ">" "&" U+2028 U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD;
// reading: a key matches a field exactly or, failing that, without regard to
// case; unknown keys are ignored; repeated keys are read in order, so the last
// wins and a null among them leaves what an earlier one set; integer fields
// accept only in-range integer literals (a raw value keeps its literals); a
// lone surrogate escape reads as U+FFFD; any other type mismatch or syntax
// error fails the whole text. Error texts give the offset, never the input.
//
// A record declares its fields once:
//   struct apiMention {
//     int64_t offset = 0; int64_t length = 0; std::string userID;
//     static auto JsonFields() {
//       using platform::json::Field;
//       return std::tuple{Field("offset", &apiMention::offset), ...};
//     }
//   };
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"

namespace platform::json {

// Raw JSON text kept undecoded. Empty means absent and is written as null.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

enum FieldOptions : int { kNone = 0, kOmitEmpty = 1 };

template <class C, class M>
struct FieldDesc {
  const char* name;
  M C::*member;
  int options;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(const char* name, M C::*member, int options = kNone) {
  return {name, member, options};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// Streaming writer; commas between members and elements are placed by itself.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  // A key in its written form: the quoted name and the colon (see EncodedKey).
  void WrittenKey(std::string_view quotedWithColon);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Inserts already-encoded JSON text (null when empty).
  void RawText(std::string_view text);
  // False after a value that JSON cannot hold (NaN, infinity).
  bool ok() const { return ok_; }

 private:
  char Separator();  // the ',' due before the next value, or 0
  void Separate();
  std::string& out_;
  std::string first_;  // one entry per open container: 1 until its first member is written
  bool after_key_ = false;
  bool ok_ = true;
};

// Appends `s` as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

// ---- writing ----
template <class T>
void Write(Writer& w, const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}

// `"name":` for a field name, quoted as Key quotes it.
std::string EncodedKey(std::string_view name);

// The written keys of a record's fields, in field order; encoded once per type.
template <Record T>
const auto& WrittenKeys() {
  static const auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string, sizeof...(f)>{EncodedKey(f.name)...}; }, T::JsonFields());
  return keys;
}

template <Record T>
void WriteRecord(Writer& w, const T& v) {
  const auto& keys = WrittenKeys<T>();
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        (
            [&] {
              const std::string& key = keys[i++];
              const auto& m = v.*(f.member);
              if ((f.options & kOmitEmpty) && IsEmptyValue(m)) return;
              w.WrittenKey(key);
              Write(w, m);
            }(),
            ...);
      },
      T::JsonFields());
  w.EndObject();
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawText(v.text);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// The JSON text of `v`; an error when it holds a value JSON cannot express.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(out);
  Write(w, v);
  if (!w.ok()) return Fail("json: unsupported value");
  return out;
}

// ---- reading ----
// A node of a parsed document; its layout is private to the reader. Objects
// keep repeated keys, so a record reads them in order: the last non-null wins.
struct Node;

// How reading treats strings that are not valid Unicode. `replace`: invalid
// UTF-8 and lone surrogate escapes read as U+FFFD. `keep`: invalid UTF-8 stays
// as it is and a lone surrogate escape reads as its own three bytes (not
// valid UTF-8 either), so that a reader can tell such a string and refuse it.
enum class InvalidUnicode { replace, keep };

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  // Parses `text` (by default invalid UTF-8 inside strings becomes U+FFFD).
  static Result<Document> Parse(std::string_view text, InvalidUnicode invalid = InvalidUnicode::replace);
  // The same, keeping `text` itself as the document's text (no copy when it is valid UTF-8).
  static Result<Document> ParseOwned(std::string text);
  const Node* Root() const;
  // The text parsed, invalid UTF-8 replaced (unless kept).
  const std::string& Text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };

Kind KindOf(const Node* n);
std::string_view KindName(const Node* n);
bool GetBool(const Node* n);
int64_t GetInt(const Node* n);
uint64_t GetUint(const Node* n);
double GetDouble(const Node* n);
const std::string& GetString(const Node* n);
size_t ArraySize(const Node* n);
const Node* ArrayAt(const Node* n, size_t i);
size_t ObjectSize(const Node* n);
// The i-th member of an object, in document order.
std::pair<std::string_view, const Node*> ObjectAt(const Node* n, size_t i);
// The node's JSON text written by the writing rules.
std::string Dump(const Node* n);
// The node's own text as the document has it (number literals and escapes
// kept), without blanks and with "<" ">" "&" U+2028 U+2029 escaped.
std::string SourceText(const Node* n);

Error TypeError(const Node* n, std::string_view want, std::string_view field);

template <class T>
Status Read(const Node* n, T& out, std::string_view field = {});

// Index of the field that key `k` fills: exact name first, then case-insensitive; -1 for none.
int MatchField(std::string_view k, const char* const* names, size_t count);

template <Record T>
Status ReadRecord(const Node* n, T& out, std::string_view field) {
  if (KindOf(n) != Kind::kObject) return Fail(TypeError(n, "object", field));
  auto fields = T::JsonFields();
  constexpr size_t N = std::tuple_size_v<decltype(fields)>;
  const char* names[N > 0 ? N : 1];
  std::apply([&](const auto&... f) {
    size_t i = 0;
    ((names[i++] = f.name), ...);
  }, fields);
  size_t count = ObjectSize(n);
  for (size_t m = 0; m < count; ++m) {
    auto [key, value] = ObjectAt(n, m);
    int idx = MatchField(key, names, N);
    if (idx < 0) continue;
    Status st;
    std::apply(
        [&](const auto&... f) {
          int i = 0;
          ((i++ == idx ? (void)(st = Read(value, out.*(f.member), f.name)) : (void)0), ...);
        },
        fields);
    if (!st) return st;
  }
  return Ok();
}

template <class T>
Status Read(const Node* n, T& out, std::string_view field) {
  Kind k = KindOf(n);
  if (k == Kind::kNull) return Ok();  // null leaves the field unchanged
  if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::kBool) return Fail(TypeError(n, "bool", field));
    out = GetBool(n);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (k == Kind::kInteger) {
      int64_t v = GetInt(n);
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return Fail(TypeError(n, "integer in range", field));
      out = static_cast<T>(v);
    } else if (k == Kind::kUnsigned) {
      uint64_t v = GetUint(n);
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Fail(TypeError(n, "integer in range", field));
      out = static_cast<T>(v);
    } else {
      return Fail(TypeError(n, "integer", field));
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (k == Kind::kUnsigned || (k == Kind::kInteger && GetInt(n) >= 0)) {
      uint64_t v = k == Kind::kUnsigned ? GetUint(n) : static_cast<uint64_t>(GetInt(n));
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Fail(TypeError(n, "integer in range", field));
      out = static_cast<T>(v);
    } else {
      return Fail(TypeError(n, "unsigned integer", field));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k != Kind::kFloat && k != Kind::kInteger && k != Kind::kUnsigned)
      return Fail(TypeError(n, "number", field));
    out = static_cast<T>(GetDouble(n));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k != Kind::kString) return Fail(TypeError(n, "string", field));
    out = GetString(n);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = SourceText(n);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (out) v = *out;
    if (auto st = Read(n, v, field); !st) return st;
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (k != Kind::kArray) return Fail(TypeError(n, "array", field));
    T v;
    size_t size = ArraySize(n);
    v.resize(size);
    for (size_t i = 0; i < size; ++i) {
      if (auto st = Read(ArrayAt(n, i), v[i], field); !st) return st;
    }
    out = std::move(v);
  } else if constexpr (IsStringMap<T>::value) {
    if (k != Kind::kObject) return Fail(TypeError(n, "object", field));
    size_t size = ObjectSize(n);
    if (out.empty()) out = T{};
    for (size_t i = 0; i < size; ++i) {
      auto [key, value] = ObjectAt(n, i);
      typename T::mapped_type e{};
      if (auto st = Read(value, e, field); !st) return st;
      out.insert_or_assign(std::string(key), std::move(e));
    }
  } else if constexpr (Record<T>) {
    return ReadRecord(n, out, field);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return Ok();
}

// Parses `text` into `out` (fields absent from the text keep their values).
template <class T>
Status Unmarshal(std::string_view text, T& out, InvalidUnicode invalid = InvalidUnicode::replace) {
  auto doc = Document::Parse(text, invalid);
  if (!doc) return Fail(doc.error());
  return Read(doc->Root(), out);
}

}  // namespace platform::json
