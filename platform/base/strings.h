// Small text helpers shared across packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The text in double quotes with Go-style escapes (\" \\ \n \t \xNN ...), as %q prints it.
std::string Quote(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string TrimSpace(std::string_view s);
// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t ValidUTF8At(std::string_view s, size_t i);

}  // namespace platform
