// Decimal integer parsing with the service's conventions: an optional sign
// and decimal digits, nothing else; out-of-range values report the nearest
// bound together with the range failure.
#pragma once

#include <cstdint>
#include <string_view>

namespace parlox::types {

enum class ParseStatus { kOk, kSyntax, kRange };

struct ParsedInt {
  int64_t value = 0;  // 0 on a syntax failure, the nearest bound on a range failure
  ParseStatus status = ParseStatus::kOk;
  bool ok() const { return status == ParseStatus::kOk; }
};

// Parses a signed decimal integer of `bits` bits (8 to 64).
ParsedInt ParseInt(std::string_view s, int bits = 64);

}  // namespace parlox::types
