/*
 * Converts a platform value to its name and to and from JSON, using the value as an index into one
 * name table. Saving writes the quoted name; loading accepts that or an older single digit. The
 * Write and Read specializations connect both to the JSON library, and Read reports success even
 * for text it does not recognise.
 */
#include "parlox/types/platform.h"

#include <array>

namespace parlox::types {

namespace {
// The position is the stored value, so reordering changes what existing values mean. The loop in
// UnmarshalJSON stops at 6 and needs raising with a new name.
constexpr std::array<std::string_view, 7> kNames = {
    "", "yelvo", "duduvuzi", "zedadorad", "zedadorad-lite", "zedadorad-lite-android", "duduvuzi-tor"};
}  // namespace

std::string Platform::String() const {
  if (!IsValid()) return "";
  return std::string(kNames[static_cast<size_t>(value_)]);
}

std::string Platform::MarshalJSON() const { return "\"" + String() + "\""; }

void Platform::UnmarshalJSON(std::string_view raw) {
  // Older saved forms wrote a digit; its numbering differs from the values
  // for 4, 5 and 6.
  static constexpr std::array<int, 7> kDigit = {0, 1, 2, 3, 6, 4, 5};
  // Cleared first, so unrecognised text leaves 0 and not the previous value.
  value_ = 0;
  if (raw.size() == 1 && raw[0] >= '1' && raw[0] <= '6') {
    // A saved 4 becomes 6 ("duduvuzi-tor"), 5 becomes 4 and 6 becomes 5; 1 to 3 stay the same.
    value_ = kDigit[static_cast<size_t>(raw[0] - '0')];
    return;
  }
  for (int v = 1; v <= 6; ++v) {
    // Both sides include the JSON quotes, so a name without them does not match.
    if (raw == Platform(v).MarshalJSON()) {
      value_ = v;
      return;
    }
  }
}

}  // namespace parlox::types

namespace platform::json {

template <>
void Write<parlox::types::Platform>(Writer& w, const parlox::types::Platform& v) {
  w.RawText(v.MarshalJSON());
}

template <>
Status Read<parlox::types::Platform>(const Node* n, parlox::types::Platform& out, std::string_view) {
  out.UnmarshalJSON(Dump(n));
  return Ok();
}

}  // namespace platform::json
