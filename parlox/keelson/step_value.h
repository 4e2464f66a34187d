// StepValue: the dynamic value a Keelson step program works on.
//
// Every JSON number is a double; the 64-bit integer (made by the integer
// steps) and the plain integer (array sizes, failed loads and conversions)
// are kinds of their own and are never converted into one another. Arrays
// are immutable once made and maps are shared by reference, so copying a
// value is cheap and a change made to a map through one holder is seen by
// every holder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace platform::json {
class Writer;
}

namespace parlox::keelson {

class StepValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kDouble, kString, kArray, kMap, kInt64, kInt, kBytes };
  using Array = std::vector<StepValue>;
  using Map = std::map<std::string, StepValue>;

  StepValue() = default;
  StepValue(const StepValue&) = default;
  StepValue(StepValue&&) noexcept = default;
  StepValue& operator=(const StepValue&) = default;
  StepValue& operator=(StepValue&&) noexcept = default;
  // Releases deeply nested arrays and maps without recursion.
  ~StepValue();

  static StepValue Null() { return {}; }
  static StepValue Bool(bool v) { return StepValue(std::in_place, v); }
  static StepValue Double(double v) { return StepValue(std::in_place, v); }
  static StepValue String(std::string v) { return StepValue(std::in_place, std::move(v)); }
  static StepValue Int64(int64_t v) { return StepValue(std::in_place, I64{v}); }
  static StepValue Int(int64_t v) { return StepValue(std::in_place, Plain{v}); }
  static StepValue Bytes(std::string v) { return StepValue(std::in_place, Blob{std::move(v)}); }
  static StepValue NewArray(Array elements = {});
  static StepValue NewMap(Map entries = {});
  static StepValue SharedMap(std::shared_ptr<Map> m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsInt64() const { return kind() == Kind::kInt64; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsBytes() const { return kind() == Kind::kBytes; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  int64_t AsInt64() const { return std::get<I64>(v_).v; }
  int64_t AsInt() const { return std::get<Plain>(v_).v; }
  const std::string& AsBytes() const { return std::get<Blob>(v_).data; }
  const Array& AsArray() const { return *std::get<ArrayPtr>(v_); }
  // The shared map itself: changes through it are seen by every holder.
  Map& AsMap() const { return *std::get<MapPtr>(v_); }
  const std::shared_ptr<Map>& MapPtrValue() const { return std::get<MapPtr>(v_); }

  // Moves the string out (the value must be a string).
  std::string TakeString() { return std::move(std::get<std::string>(v_)); }

  // Name of the kind for log records ("null", "bool", "double", "string",
  // "array", "map", "int64", "int", "bytes").
  std::string_view KindName() const;

 private:
  friend void BreakCycles(std::span<const std::weak_ptr<Map>> maps);
  struct I64 {
    int64_t v;
  };
  struct Plain {
    int64_t v;
  };
  struct Blob {
    std::string data;
  };
  using ArrayPtr = std::shared_ptr<Array>;
  using MapPtr = std::shared_ptr<Map>;
  // The index order matches Kind.
  using Storage = std::variant<std::monostate, bool, double, std::string, ArrayPtr, MapPtr, I64, Plain, Blob>;

  template <class T>
  StepValue(std::in_place_t, T v) : v_(std::move(v)) {}

  Storage v_;
};

// The default text of a value: numbers in shortest decimal form, true/false,
// strings as they are, "<nil>" for null, "[a b]" for arrays and byte strings,
// "map[k:v]" for maps. Safe for maps that contain themselves ("<cycle>") and
// bounded in depth and length.
std::string DefaultText(const StepValue& v);

// Sets to null every map entry or array element, reachable from `maps`, that
// closes a cycle (points back to a map or array that contains it), so that
// reference counting can free the values. The choice of entry follows a
// depth-first walk in key order.
void BreakCycles(std::span<const std::weak_ptr<StepValue::Map>> maps);

// Writes `v` as JSON (byte strings in standard base64). A map met again inside
// itself and anything nested too deep or past a size budget are written as null.
void Write(platform::json::Writer& w, const StepValue& v);
std::string ToJSON(const StepValue& v);
// A list of values as one JSON array, under one size budget.
std::string ToJSON(std::span<const StepValue> values);

// Parses JSON text into a value: numbers become doubles, arrays arrays (which
// Decode runs as steps) and objects maps (later repeated keys win).
platform::Result<StepValue> ParseStepValue(std::string_view text);

}  // namespace parlox::keelson
