// The app's JSON form of its records. A record declares its fields once, in
// order, with ModelFields(); whether a field is optional follows from its type
// (std::optional<...>). Reading: the value must be an object; keys match field
// names exactly; unknown keys are ignored; a required field must be present,
// not null and of its type; an optional one that is missing or null is none;
// enumerations accept only their listed texts; any error fails the whole
// outermost value and names the key path and the kind of failure. Writing:
// fields in declared order, an optional that is none left out (never null).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace app::model {

template <class C, class M>
struct FieldDesc {
  const char* name;
  M C::*member;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(const char* name, M C::*member) {
  return {name, member};
}

template <class T>
concept Model = requires { T::ModelFields(); };

// Enumerations written as text: specialise EnumTexts<E> with `texts`, one per
// case in the order of the enumeration's values (0, 1, 2 ...).
template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumTexts<E>::texts; };

template <TextEnum E>
std::string_view ToText(E e) {
  return EnumTexts<E>::texts[static_cast<size_t>(e)];
}

// The case named by `text`, or none.
template <TextEnum E>
std::optional<E> FromText(std::string_view text) {
  const auto& t = EnumTexts<E>::texts;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

using platform::json::Kind;
using platform::json::KindOf;
using platform::json::Node;

// "key missing", "value null", "wrong type (want string, got number)", "not a case: \"x\"".
platform::Error ReadError(std::string_view what);
// Puts `key` (or `[index]`) in front of the path of a nested error.
platform::Error AtKey(std::string_view key, const platform::Error& inner);
platform::Error AtIndex(size_t index, const platform::Error& inner);
platform::Error WrongType(const Node* n, std::string_view want);
}  // namespace detail

template <class T>
platform::Status ReadValue(const platform::json::Node* n, T& out);

template <class T>
platform::Status ReadValue(const platform::json::Node* n, T& out);

namespace detail {
template <class M>
platform::Status ReadField(const Node* value, M& member) {
  if (KindOf(value) == Kind::kNull) {
    if constexpr (IsOptional<M>::value) {
      member.reset();
      return platform::Ok();
    } else {
      return platform::Fail(ReadError("value null"));
    }
  }
  return ReadValue(value, member);
}

template <class T, size_t... I>
platform::Status ReadModelFields(const Node* n, T& out, std::index_sequence<I...>) {
  auto fields = T::ModelFields();
  uint64_t seen = 0;
  size_t count = platform::json::ObjectSize(n);
  for (size_t m = 0; m < count; ++m) {
    auto [key, value] = platform::json::ObjectAt(n, m);
    platform::Status st;
    bool matched = false;
    (void)((!matched && key == std::get<I>(fields).name
                ? (matched = true, seen |= uint64_t{1} << I,
                   st = ReadField(value, out.*(std::get<I>(fields).member)), true)
                : false) ||
           ...);
    if (!st) return platform::Fail(AtKey(key, st.error()));
  }
  platform::Status missing;
  (void)((!(seen & (uint64_t{1} << I)) &&
                  !IsOptional<std::remove_reference_t<decltype(out.*(std::get<I>(fields).member))>>::value
              ? (missing = platform::Fail(AtKey(std::get<I>(fields).name, ReadError("key missing"))), true)
              : false) ||
         ...);
  return missing;
}
}  // namespace detail

template <Model T>
platform::Status ReadModel(const platform::json::Node* n, T& out) {
  using namespace detail;
  if (KindOf(n) != Kind::kObject) return platform::Fail(WrongType(n, "object"));
  constexpr size_t N = std::tuple_size_v<decltype(T::ModelFields())>;
  static_assert(N <= 64);
  return ReadModelFields(n, out, std::make_index_sequence<N>{});
}

template <class T>
platform::Status ReadValue(const platform::json::Node* n, T& out) {
  using namespace detail;
  Kind k = KindOf(n);
  if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::kBool) return platform::Fail(WrongType(n, "boolean"));
    out = platform::json::GetBool(n);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (k == Kind::kInteger) {
      out = platform::json::GetInt(n);
    } else if (k == Kind::kUnsigned && platform::json::GetUint(n) <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(platform::json::GetUint(n));
    } else {
      return platform::Fail(WrongType(n, "whole number"));
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (k != Kind::kFloat && k != Kind::kInteger && k != Kind::kUnsigned) return platform::Fail(WrongType(n, "number"));
    out = platform::json::GetDouble(n);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k != Kind::kString) return platform::Fail(WrongType(n, "string"));
    out = platform::json::GetString(n);
  } else if constexpr (TextEnum<T>) {
    if (k != Kind::kString) return platform::Fail(WrongType(n, "string"));
    auto e = FromText<T>(platform::json::GetString(n));
    if (!e) return platform::Fail(ReadError("not a case: \"" + platform::json::GetString(n) + "\""));
    out = *e;
  } else if constexpr (IsOptional<T>::value) {
    if (k == Kind::kNull) {
      out.reset();
      return platform::Ok();
    }
    typename T::value_type v{};
    if (auto st = ReadValue(n, v); !st) return st;
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (k != Kind::kArray) return platform::Fail(WrongType(n, "array"));
    size_t size = platform::json::ArraySize(n);
    out.clear();
    out.resize(size);
    for (size_t i = 0; i < size; ++i) {
      const Node* e = platform::json::ArrayAt(n, i);
      if (KindOf(e) == Kind::kNull) {
        if constexpr (!IsOptional<typename T::value_type>::value) return platform::Fail(AtIndex(i, ReadError("value null")));
      }
      if (auto st = ReadValue(e, out[i]); !st) return platform::Fail(AtIndex(i, st.error()));
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (k != Kind::kObject) return platform::Fail(WrongType(n, "object"));
    out.clear();
    size_t size = platform::json::ObjectSize(n);
    for (size_t i = 0; i < size; ++i) {
      auto [key, value] = platform::json::ObjectAt(n, i);
      typename T::mapped_type v{};
      if (KindOf(value) == Kind::kNull) return platform::Fail(AtKey(key, ReadError("value null")));
      if (auto st = ReadValue(value, v); !st) return platform::Fail(AtKey(key, st.error()));
      out.insert_or_assign(std::string(key), std::move(v));
    }
  } else if constexpr (Model<T>) {
    return ReadModel(n, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return platform::Ok();
}

// Reads a whole JSON text as T.
template <class T>
platform::Result<T> Decode(std::string_view text) {
  auto doc = platform::json::Document::Parse(text);
  if (!doc) return platform::Fail(doc.error());
  T out{};
  if (detail::KindOf(doc->Root()) == detail::Kind::kNull) return platform::Fail(detail::ReadError("value null"));
  if (auto st = ReadValue(doc->Root(), out); !st) return platform::Fail(st.error());
  return out;
}

// Reads the member `key` of a parsed object as T (the result of a response,
// the data of an event); the key is required.
template <class T>
platform::Result<T> DecodeMember(const platform::json::Node* root, std::string_view key) {
  using namespace detail;
  if (KindOf(root) != Kind::kObject) return platform::Fail(WrongType(root, "object"));
  size_t count = platform::json::ObjectSize(root);
  for (size_t i = 0; i < count; ++i) {
    auto [k, v] = platform::json::ObjectAt(root, i);
    if (k != key) continue;
    if (KindOf(v) == Kind::kNull) return platform::Fail(AtKey(key, ReadError("value null")));
    T out{};
    if (auto st = ReadValue(v, out); !st) return platform::Fail(AtKey(key, st.error()));
    return out;
  }
  return platform::Fail(AtKey(key, ReadError("key missing")));
}

template <class T>
platform::Result<T> DecodeMember(std::string_view text, std::string_view key) {
  auto doc = platform::json::Document::Parse(text);
  if (!doc) return platform::Fail(doc.error());
  return DecodeMember<T>(doc->Root(), key);
}

// ---- writing ----
template <class T>
void WriteValue(platform::json::Writer& w, const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (TextEnum<T>) {
    w.String(ToText(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) WriteValue(w, *v);  // callers leave absent members out
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else if constexpr (Model<T>) {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if constexpr (IsOptional<std::remove_cvref_t<decltype(m)>>::value) {
                  if (!m) return;
                }
                w.Key(f.name);
                WriteValue(w, m);
              }(),
              ...);
        },
        T::ModelFields());
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// The JSON text of `v`; fails only for a number JSON cannot hold.
template <class T>
platform::Result<std::string> Encode(const T& v) {
  std::string out;
  platform::json::Writer w(out);
  WriteValue(w, v);
  if (!w.ok()) return platform::Fail("json: unsupported value");
  return out;
}

// ---- hashing, consistent with the records' field-by-field equality ----
inline void HashMix(size_t& seed, size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
void HashInto(size_t& seed, const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, double>) {
    HashMix(seed, std::hash<double>{}(v == 0.0 ? 0.0 : v));  // +0 and -0 are equal
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    HashMix(seed, std::hash<T>{}(v));
  } else if constexpr (std::is_enum_v<T>) {
    HashMix(seed, static_cast<size_t>(v));
  } else if constexpr (IsOptional<T>::value) {
    HashMix(seed, v.has_value());
    if (v) HashInto(seed, *v);
  } else if constexpr (IsVector<T>::value) {
    HashMix(seed, v.size());
    for (const auto& e : v) HashInto(seed, e);
  } else if constexpr (IsStringMap<T>::value) {
    for (const auto& [k, e] : v) {
      HashInto(seed, k);
      HashInto(seed, e);
    }
  } else if constexpr (Model<T>) {
    std::apply([&](const auto&... f) { (HashInto(seed, v.*(f.member)), ...); }, T::ModelFields());
  } else {
    static_assert(sizeof(T) == 0, "type cannot be hashed");
  }
}

struct Hasher {
  template <class T>
  size_t operator()(const T& v) const {
    size_t seed = 0;
    HashInto(seed, v);
    return seed;
  }
};

}  // namespace app::model
