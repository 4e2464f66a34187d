/*
 * Reads and writes a 64-bit integer whose JSON form depends on its size; the member functions and
 * the platform::json hooks hand over to each other, so both entry points follow the same rules.
 */
#include "parlox/types/stringorint.h"

#include "parlox/types/strconv.h"
#include "platform/base/strings.h"

namespace parlox::types {

namespace {
// Past this limit a double cannot tell neighbours apart: 2^53 and 2^53 + 1 become the same value.
constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
}

std::string StringOrInt::MarshalJSON() const {
  std::string digits = std::to_string(Value);
  if (Value >= -kMaxSafeInteger && Value <= kMaxSafeInteger) return digits;
  return "\"" + digits + "\"";
}

platform::Status StringOrInt::UnmarshalJSON(std::string_view raw) {
  auto doc = platform::json::Document::Parse(raw);
  if (!doc) return platform::Fail(doc.error());
  return platform::json::Read(doc->Root(), *this);
}

}  // namespace parlox::types

namespace platform::json {

template <>
void Write<parlox::types::StringOrInt>(Writer& w, const parlox::types::StringOrInt& v) {
  // The text already carries its quotes where needed, so it goes out raw.
  w.RawText(v.MarshalJSON());
}

template <>
Status Read<parlox::types::StringOrInt>(const Node* n, parlox::types::StringOrInt& out, std::string_view field) {
  if (KindOf(n) == Kind::kString) {
    const std::string& s = GetString(n);
    auto v = parlox::types::ParseDecimal(s);
    // Returning before the assignment leaves out.Value as it was.
    if (!v) return Fail(v.error());
    out.Value = *v;
    return Ok();
  }
  return Read(n, out.Value, field);
}

}  // namespace platform::json
