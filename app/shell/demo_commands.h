// The command file of demo mode: one command a line, read by the demo
// director (demo_director.h). Plain parsing, tested without a display.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/conversation_filter.h"

namespace app::shell {

// The pieces of each non-empty line, in file order: the command word (leading
// spaces skipped) and, when the line has a space after it, the argument:
// everything after that one space, unchanged. A line of spaces only has no
// pieces. Lines end at line feeds.
std::vector<std::vector<std::string>> ParseCommandFile(std::string_view text);

// An argument of exactly two values separated by spaces ("size", "typing").
std::optional<std::pair<std::string, std::string>> TwoValues(std::string_view argument);

// A number of points: a decimal floating-point text as the C library reads
// it in the C locale, covering the whole text (no surrounding spaces).
std::optional<double> ParsePoints(std::string_view text);

// A number of milliseconds: an optional "+" or "-" and decimal digits only,
// within the range of a 64-bit signed integer.
std::optional<int64_t> ParseMilliseconds(std::string_view text);

// The conversation list's filters, in order.
inline constexpr std::array<std::string_view, 6> kFilterTitles = {"All",    "Unread",      "Messages",
                                                                  "Groups", "Marketplace", "Requests"};
// The first filter whose lower-cased title equals `argument` exactly.
std::optional<size_t> FilterIndex(std::string_view argument);
// That filter itself (the titles are in the filters' menu order).
std::optional<model::ConversationFilter> FilterNamed(std::string_view argument);

}  // namespace app::shell
