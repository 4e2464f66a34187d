#include "parlox/types/strconv.h"

namespace parlox::types {

ParsedInt ParseInt(std::string_view s, int bits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, ParseStatus::kSyntax};
  const uint64_t max_pos = (uint64_t{1} << (bits - 1)) - 1;
  const uint64_t limit = neg ? max_pos + 1 : max_pos;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {0, ParseStatus::kSyntax};
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (overflow || v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) {
    return {neg ? -static_cast<int64_t>(max_pos) - 1 : static_cast<int64_t>(max_pos), ParseStatus::kRange};
  }
  if (neg) return {v == max_pos + 1 ? -static_cast<int64_t>(max_pos) - 1 : -static_cast<int64_t>(v), ParseStatus::kOk};
  return {static_cast<int64_t>(v), ParseStatus::kOk};
}

}  // namespace parlox::types
