// How a table record and its row types are described to the interpreter.
//
// A table record is any object with named lists of rows; each list holds
// std::shared_ptr<Row> in call order. A row type is described once by a table
// of field descriptors (name, kind, argument position or condition field and
// positions) that every call of its procedure reads.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "parlox/keelson/step_value.h"

namespace platform::json {
class Writer;
}

namespace parlox::keelson {

// Arguments no field took, by argument position.
using UnrecognizedMap = std::map<int, StepValue>;

enum class FieldKind : uint8_t {
  kBool,
  kInt64,  // int64_t, or a 64-bit integer type such as an enumeration
  kInt,    // int: takes only the plain integer kind
  kDouble,
  kString,
  kAny,  // StepValue, stored as it comes
  kOptionalBool,
  kOptionalInt64,
  kOptionalInt,
  kOptionalDouble,
  kOptionalString,
  kUnrecognized,  // the UnrecognizedMap field; never filled from a position
  kUnsupported,   // a field the interpreter cannot fill
};
std::string_view FieldKindName(FieldKind k);

struct FieldDescriptor {
  std::string_view name;
  FieldKind kind = FieldKind::kUnsupported;
  int position = 0;            // argument position of an unconditional field
  int condition = -1;          // index in the row's descriptors of the boolean field choosing the position
  std::string_view positions;  // "T,F": the position when the condition is true, then when false
  void* (*address)(void* row) = nullptr;  // the field's storage (for 64-bit integer types, the int64_t inside)
};

struct RowType {
  std::string_view name;
  std::span<const FieldDescriptor> fields;
  // The row's UnrecognizedMap, or nullptr for a type without that field.
  UnrecognizedMap* (*unrecognized)(void* row) = nullptr;
  // Appends a new, empty row to a list (a std::vector<std::shared_ptr<Row>>) and returns it.
  void* (*append)(void* list) = nullptr;
  size_t (*size)(const void* list) = nullptr;
  const void* (*at)(const void* list, size_t i) = nullptr;
};

// A list of a table record with the type of its rows; empty when there is no such list.
struct ListRef {
  void* list = nullptr;
  const RowType* type = nullptr;
  explicit operator bool() const { return list != nullptr && type != nullptr; }
};

// A table record the interpreter can fill.
class Table {
 public:
  virtual ~Table() = default;
  // The list called `name`, or an empty ListRef.
  virtual ListRef FindList(std::string_view name) = 0;
};

// ---- describing rows ----

// A 64-bit integer with a type name of its own: a class whose only member is `int64_t value`.
template <class T>
concept Int64Type = std::is_class_v<T> && std::is_standard_layout_v<T> && requires(T t) {
  { t.value } -> std::same_as<int64_t&>;
};

template <class T>
constexpr FieldKind KindOfMember() {
  if constexpr (std::is_same_v<T, bool>) return FieldKind::kBool;
  else if constexpr (std::is_same_v<T, int64_t> || Int64Type<T>) return FieldKind::kInt64;
  else if constexpr (std::is_same_v<T, int>) return FieldKind::kInt;
  else if constexpr (std::is_same_v<T, double>) return FieldKind::kDouble;
  else if constexpr (std::is_same_v<T, std::string>) return FieldKind::kString;
  else if constexpr (std::is_same_v<T, StepValue>) return FieldKind::kAny;
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return FieldKind::kOptionalBool;
  else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return FieldKind::kOptionalInt64;
  else if constexpr (std::is_same_v<T, std::optional<int>>) return FieldKind::kOptionalInt;
  else if constexpr (std::is_same_v<T, std::optional<double>>) return FieldKind::kOptionalDouble;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return FieldKind::kOptionalString;
  else if constexpr (std::is_same_v<T, UnrecognizedMap>) return FieldKind::kUnrecognized;
  else return FieldKind::kUnsupported;
}

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* MemberAddress(void* row) {
  auto& m = static_cast<typename MemberTraits<decltype(M)>::Class*>(row)->*M;
  if constexpr (Int64Type<std::remove_cvref_t<decltype(m)>>) {
    return &m.value;
  } else {
    return &m;
  }
}

// A field filled from argument `position`.
template <auto M>
constexpr FieldDescriptor Field(std::string_view name, int position) {
  using T = typename MemberTraits<decltype(M)>::Type;
  return FieldDescriptor{name, KindOfMember<T>(), position, -1, {}, &MemberAddress<M>};
}

// A field filled from one of two positions ("T,F") chosen by the boolean field
// at index `condition` of the same descriptor table (declared earlier).
template <auto M>
constexpr FieldDescriptor ConditionalField(std::string_view name, int condition, std::string_view positions) {
  using T = typename MemberTraits<decltype(M)>::Type;
  return FieldDescriptor{name, KindOfMember<T>(), 0, condition, positions, &MemberAddress<M>};
}

// The Unrecognized field (declared last).
template <auto M>
constexpr FieldDescriptor UnrecognizedField() {
  return FieldDescriptor{"Unrecognized", FieldKind::kUnrecognized, 0, -1, {}, &MemberAddress<M>};
}

template <class Row>
void* AppendRow(void* list) {
  auto& l = *static_cast<std::vector<std::shared_ptr<Row>>*>(list);
  return l.emplace_back(std::make_shared<Row>()).get();
}
template <class Row>
size_t ListSize(const void* list) {
  return static_cast<const std::vector<std::shared_ptr<Row>>*>(list)->size();
}
template <class Row>
const void* ListAt(const void* list, size_t i) {
  return (*static_cast<const std::vector<std::shared_ptr<Row>>*>(list))[i].get();
}
template <class Row>
UnrecognizedMap* UnrecognizedOf(void* row) {
  if constexpr (requires(Row r) { { r.Unrecognized } -> std::same_as<UnrecognizedMap&>; }) {
    return &static_cast<Row*>(row)->Unrecognized;
  } else {
    return nullptr;
  }
}

template <class Row>
constexpr RowType MakeRowType(std::string_view name, std::span<const FieldDescriptor> fields) {
  UnrecognizedMap* (*unrec)(void*) = nullptr;
  if constexpr (requires(Row r) { { r.Unrecognized } -> std::same_as<UnrecognizedMap&>; }) {
    unrec = &UnrecognizedOf<Row>;
  }
  return RowType{name, fields, unrec, &AppendRow<Row>, &ListSize<Row>, &ListAt<Row>};
}

template <class Row>
ListRef MakeListRef(std::vector<std::shared_ptr<Row>>& list, const RowType& type) {
  return ListRef{&list, &type};
}

// Writes a row as a JSON object: every field under its own name, empty ones left out.
void WriteRow(platform::json::Writer& w, const RowType& type, const void* row);
// Writes a list of rows as a JSON array.
void WriteList(platform::json::Writer& w, const RowType& type, const void* list);

}  // namespace parlox::keelson
