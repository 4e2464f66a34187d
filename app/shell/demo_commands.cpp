/*
 * Turns the text of a command file into words and arguments, and arguments into typed values.
 * ParseCommandFile cuts the text into lines and has SplitOnce part the word from its argument; the
 * value parsers are then applied to that argument and answer nullopt for text they can't use. They
 * share no state, so they can be called in any order.
 */
#include "app/shell/demo_commands.h"

#include <glib.h>

#include <cctype>
#include <charconv>

namespace app::shell {
namespace {

// Splits at the first separator, leaving out empty pieces (which do not use
// up the split): " a  b" -> "a", " b".
std::vector<std::string> SplitOnce(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size() && s[start] == sep) ++start;
  if (start == s.size()) return out;
  size_t end = s.find(sep, start);
  if (end == std::string_view::npos) {
    out.emplace_back(s.substr(start));
    return out;
  }
  out.emplace_back(s.substr(start, end - start));
  // A separator at the very end adds no piece: "find " gives just "find", so a second piece is
  // never empty.
  if (end + 1 < s.size()) out.emplace_back(s.substr(end + 1));
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> ParseCommandFile(std::string_view text) {
  std::vector<std::vector<std::string>> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty()) lines.push_back(SplitOnce(line, ' '));
    // Without a final line feed, end is text.size() and this steps past it, which ends the loop.
    start = end + 1;
  }
  return lines;
}

std::optional<std::pair<std::string, std::string>> TwoValues(std::string_view argument) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < argument.size()) {
    size_t end = argument.find(' ', start);
    if (end == std::string_view::npos) end = argument.size();
    // Two spaces in a row make end equal start; such empty stretches are skipped.
    if (end > start) pieces.emplace_back(argument.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  return std::pair{pieces[0], pieces[1]};
}

std::optional<double> ParsePoints(std::string_view text) {
  // strtod skips leading white space by itself, so it has to be refused here; trailing space is
  // caught by the end check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  double v = g_ascii_strtod(s.c_str(), &end);  // strtod in the C locale
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseMilliseconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus but no plus, so only the minus is put back. Parsing with the sign in
  // place also admits -9223372036854775808, whose positive half would not fit.
  std::string number = (negative ? "-" : "") + std::string(text);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

std::optional<size_t> FilterIndex(std::string_view argument) {
  for (size_t i = 0; i < kFilterTitles.size(); ++i) {
    std::string lower(kFilterTitles[i]);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == argument) return i;
  }
  return std::nullopt;
}

std::optional<model::ConversationFilter> FilterNamed(std::string_view argument) {
  // Checks the sizes only; the two arrays must also keep the same order, since the index found in
  // one is used in the other.
  static_assert(kFilterTitles.size() == model::kAllFilters.size());
  auto i = FilterIndex(argument);
  if (!i) return std::nullopt;
  return model::kAllFilters[*i];
}

}  // namespace app::shell
