/*
 * Turns the status of platform::ParseDecimalInt into a Result whose failure text quotes the input.
 */
#include "parlox/types/strconv.h"

namespace parlox::types {

platform::Error ParseIntError(std::string_view s, platform::IntParse status) {
  // Statuses other than kRange read as bad syntax, so call this only after a failed parse.
  const char* why = status == platform::IntParse::kRange ? "value out of range" : "invalid syntax";
  return platform::Error("strconv.ParseInt: parsing " + platform::Quote(s) + ": " + why);
}

platform::Result<int64_t> ParseDecimal(std::string_view s, int bits) {
  auto r = platform::ParseDecimalInt(s, bits);
  if (!r.ok()) return platform::Fail(ParseIntError(s, r.status));
  return r.value;
}

}  // namespace parlox::types
