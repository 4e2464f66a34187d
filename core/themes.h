// Chat themes: bubble colours and the quick-reaction emoji.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The GraphQL document that reads a theme's colours.
inline constexpr std::string_view kThemeQuery = "ZWPThreadThemeProviderQuery";
// Adds that document to the protocol client's table; once per process,
// before the first request.
void registerThemeDocument();

// "#" and six lower-case hexadecimal digits.
bool isHexColor(std::string_view color);
// An ARGB or RGB colour text ("#" optional, the alpha byte dropped) as
// "#rrggbb"; none when it is not one.
std::optional<std::string> argbToHex(std::string_view text);

}  // namespace core
