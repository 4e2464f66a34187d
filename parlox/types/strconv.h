// Decimal integers as the service's records carry them. The parsing is
// platform::ParseDecimalInt; failures read like the service's own tooling:
// strconv.ParseInt: parsing "x": invalid syntax.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/strings.h"

namespace parlox::types {

// The failure text of a parse that did not succeed.
platform::Error ParseIntError(std::string_view s, platform::IntParse status);
// A signed decimal integer of `bits` bits; nothing is trimmed.
platform::Result<int64_t> ParseDecimal(std::string_view s, int bits = 64);

}  // namespace parlox::types
