/*
 * Turns the status of types::ParseInt into a value or an error text that quotes the input, keeping
 * overflow apart from malformed input.
 */
#include "parlox/socket/strconv.h"

#include "parlox/types/strconv.h"
#include "platform/base/strings.h"

namespace parlox::socket {

platform::Result<int64_t> ParseDecimal(std::string_view s, int bits) {
  auto r = types::ParseInt(s, bits);
  switch (r.status) {
    case types::ParseStatus::kOk:
      return r.value;
    case types::ParseStatus::kRange:
      return platform::Fail("strconv.ParseInt: parsing " + platform::Quote(s) + ": value out of range");
    case types::ParseStatus::kSyntax:
      break;
  }
  // Reached for kSyntax; standing outside the switch, it also gives every path a return.
  return platform::Fail("strconv.ParseInt: parsing " + platform::Quote(s) + ": invalid syntax");
}

}  // namespace parlox::socket
