// A 64-bit integer that the service sends either as a JSON number or as a
// JSON string of decimal digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::types {

struct StringOrInt {
  int64_t Value = 0;

  bool empty() const { return Value == 0; }
  bool operator==(const StringOrInt&) const = default;

  // A JSON number when the value fits in a double exactly (|v| <= 2^53 - 1),
  // else a JSON string of its digits.
  std::string MarshalJSON() const;
  // A JSON string of decimal digits or a JSON integer.
  platform::Status UnmarshalJSON(std::string_view raw);
};

}  // namespace parlox::types

namespace platform::json {
template <>
void Write<parlox::types::StringOrInt>(Writer& w, const parlox::types::StringOrInt& v);
template <>
Status Read<parlox::types::StringOrInt>(const Node* n, parlox::types::StringOrInt& out, std::string_view field);
}  // namespace platform::json
