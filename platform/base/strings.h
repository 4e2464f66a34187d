// Small text helpers shared across packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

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
// True when `s` is valid UTF-8 throughout.
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 form of `cp`; U+FFFD for a surrogate or a value beyond U+10FFFF.
void AppendUTF8(std::string& out, char32_t cp);

// URL query escaping of a form key or value: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// URL query unescaping: "%XX" escapes and "+" as a blank; an error for a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// "%XX" escapes decoded; malformed escapes and "+" stay as they are.
std::string PercentDecodeLenient(std::string_view s);

// Decimal integers: an optional sign and decimal digits, nothing else and
// nothing trimmed. A text not of that form is a syntax failure with value 0,
// even when its digits alone would overflow ("99999999999999999999x"); a
// decimal integer outside the `bits`-bit range (8 to 64) is a range failure
// carrying the nearest bound.
enum class IntParse { kOk, kSyntax, kRange };
struct ParsedInt {
  int64_t value = 0;
  IntParse status = IntParse::kOk;
  bool ok() const { return status == IntParse::kOk; }
};
ParsedInt ParseDecimalInt(std::string_view s, int bits = 64);
// The parse result whatever the failure: 0 when not a decimal integer, the
// nearest 64-bit bound when out of range.
inline int64_t DecimalIntClamped(std::string_view s) { return ParseDecimalInt(s).value; }
// The value, or 0 on any failure.
inline int64_t DecimalIntOrZero(std::string_view s) {
  ParsedInt p = ParseDecimalInt(s);
  return p.ok() ? p.value : 0;
}
// The value, or none on any failure.
inline std::optional<int64_t> DecimalInt(std::string_view s) {
  ParsedInt p = ParseDecimalInt(s);
  if (!p.ok()) return std::nullopt;
  return p.value;
}

}  // namespace platform
