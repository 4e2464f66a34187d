// Decimal integer parsing whose errors read like the service's own tooling:
// strconv.ParseInt: parsing "x": invalid syntax.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

namespace parlox::socket {

// A signed decimal integer of `bits` bits; nothing is trimmed.
platform::Result<int64_t> ParseDecimal(std::string_view s, int bits);

}  // namespace parlox::socket
