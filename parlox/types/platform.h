// The service platforms a client can speak for, with their family predicates
// and JSON form.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace parlox::types {

class Platform {
 public:
  constexpr Platform() = default;
  constexpr explicit Platform(int value) : value_(value) {}

  constexpr int Value() const { return value_; }
  constexpr auto operator<=>(const Platform&) const = default;

  constexpr bool IsYelvo() const { return value_ == 1; }
  constexpr bool IsViaDuduvuzi() const { return value_ == 2 || value_ == 6; }
  constexpr bool IsZedadoradLite() const { return value_ == 4 || value_ == 5; }
  constexpr bool IsViaZedadorad() const { return value_ == 3 || IsZedadoradLite(); }
  constexpr bool IsZedadorad() const { return IsViaDuduvuzi() || IsViaZedadorad(); }
  constexpr bool IsValid() const { return value_ >= 1 && value_ <= 6; }

  // The platform's name; empty for values outside 1 to 6.
  std::string String() const;
  // The name as a JSON string ("" for values outside 1 to 6).
  std::string MarshalJSON() const;
  // Reads a quoted name or a single digit (the digits 4, 5 and 6 stand for
  // duduvuzi-tor, zedadorad-lite and zedadorad-lite-android); anything else
  // gives the unset platform. Never fails.
  void UnmarshalJSON(std::string_view raw);

 private:
  int value_ = 0;
};

inline constexpr Platform PlatformUnset{0};
inline constexpr Platform Yelvo{1};
inline constexpr Platform Duduvuzi{2};
inline constexpr Platform Zedadorad{3};
inline constexpr Platform ZedadoradLite{4};
inline constexpr Platform ZedadoradLiteAndroid{5};
inline constexpr Platform DuduvuziTor{6};

}  // namespace parlox::types

namespace platform::json {
template <>
void Write<parlox::types::Platform>(Writer& w, const parlox::types::Platform& v);
template <>
Status Read<parlox::types::Platform>(const Node* n, parlox::types::Platform& out, std::string_view field);
}  // namespace platform::json
