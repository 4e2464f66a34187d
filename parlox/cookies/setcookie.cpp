/*
 * Turns the text of a Set-Cookie line into a SetCookie and reads the dates such lines carry.
 * ParseSetCookie splits on semicolons, checks name and value strictly, then collects the
 * attributes it knows; Deletes later weighs them against a given time. Dates have two readers:
 * ParseHTTPDate accepts three fixed layouts, driven by a Scanner, while ParseCookieDate picks
 * tokens in whatever order they come. Both finish in MakeTime, which checks the calendar and
 * clamps to what a time point can hold. Refused input yields nullopt.
 */
#include "parlox/cookies/setcookie.h"

#include <array>
#include <cctype>
#include <limits>
#include <vector>

#include "platform/base/strings.h"

namespace parlox::cookies {

namespace {

// Lower case matters: ParseCookieDate compares a lowercased prefix with these directly. The index
// is zero-based, so callers add 1 for the month.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes a month from 1 to 12. Second 60 is refused, so a leap second doesn't parse.
std::optional<TimePoint> MakeTime(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month lacks, such as 31 February, which the parsers let through.
  if (!ymd.ok()) return std::nullopt;
  // A date beyond what a time point holds (about 1678 to 2262) is its first
  // or last instant: "31 Dec 9999", a common "never expires", stays in the
  // future (counted in nanoseconds it overflowed, often into the past).
  const seconds since = sys_days(ymd).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second);
  // Compared in whole seconds, before the conversion to the finer unit that could overflow.
  if (since < floor<seconds>(TimePoint::min().time_since_epoch())) return TimePoint::min();
  if (since > floor<seconds>(TimePoint::max().time_since_epoch())) return TimePoint::max();
  return TimePoint(since);
}

// A cursor over a date text for the fixed HTTP date layouts.
struct Scanner {
  std::string_view s;
  // The next unread position. It moves only on a match and never passes the end, which keeps the
  // substr calls in range.
  size_t i = 0;

  bool Lit(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  // Exactly `n` digits.
  bool Num(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!IsDigit(s[i + k])) return false;
      v = v * 10 + (s[i + k] - '0');
    }
    // Position and result change only once all digits are read, so a failed call leaves both
    // untouched and another layout can be tried.
    i += n;
    out = v;
    return true;
  }
  // One of `names`, without regard to case; its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& idx) {
    for (size_t k = 0; k < N; ++k) {
      std::string_view n = names[k];
      if (i + n.size() <= s.size() && platform::EqualFoldASCII(s.substr(i, n.size()), n)) {
        // A long name must not be matched by its own prefix followed by letters.
        if (i + n.size() < s.size() && std::isalpha(static_cast<unsigned char>(s[i + n.size()]))) continue;
        i += n.size();
        idx = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // Checks the shape only: "24:00:00" passes here and is refused by MakeTime.
  bool Clock(int& h, int& m, int& sec) { return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, sec); }
  // Callers finish with this so that trailing text makes a date invalid.
  bool End() const { return i == s.size(); }
};

// Reads "Sun, 06 Nov 1994 08:49:37 GMT". The chain stops at the first mismatch. The weekday must
// be a known name but isn't compared with the date.
std::optional<TimePoint> ParseIMFFixdate(std::string_view s) {
  Scanner sc{s};
  int wd, day, mon, year, h, m, sec;
  if (!sc.Name(kDays, wd) || !sc.Lit(", ") || !sc.Num(2, day) || !sc.Lit(" ") || !sc.Name(kMonths, mon) ||
      !sc.Lit(" ") || !sc.Num(4, year) || !sc.Lit(" ") || !sc.Clock(h, m, sec) || !sc.Lit(" GMT") || !sc.End())
    return std::nullopt;
  return MakeTime(year, mon + 1, day, h, m, sec);
}

std::optional<TimePoint> ParseRFC850(std::string_view s) {
  Scanner sc{s};
  int wd, day, mon, yy, h, m, sec;
  if (!sc.Name(kLongDays, wd) || !sc.Lit(", ") || !sc.Num(2, day) || !sc.Lit("-") || !sc.Name(kMonths, mon) ||
      !sc.Lit("-") || !sc.Num(2, yy) || !sc.Lit(" ") || !sc.Clock(h, m, sec) || !sc.Lit(" GMT") || !sc.End())
    return std::nullopt;
  // 94 becomes 1994 and 30 becomes 2030. The split is at 69, which is 1969 here but 2069 in
  // ParseCookieDate.
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return MakeTime(year, mon + 1, day, h, m, sec);
}

// Reads "Sun Nov  6 08:49:37 1994", with the year last and no zone.
std::optional<TimePoint> ParseAsctime(std::string_view s) {
  Scanner sc{s};
  int wd, mon, day, year, h, m, sec;
  if (!sc.Name(kDays, wd) || !sc.Lit(" ") || !sc.Name(kMonths, mon) || !sc.Lit(" ")) return std::nullopt;
  // A one-digit day is padded with a second blank, so after that blank exactly one digit must
  // follow; otherwise two.
  if (sc.Lit(" ")) {
    if (!sc.Num(1, day)) return std::nullopt;
  } else if (!sc.Num(2, day)) {
    return std::nullopt;
  }
  if (!sc.Lit(" ") || !sc.Clock(h, m, sec) || !sc.Lit(" ") || !sc.Num(4, year) || !sc.End()) return std::nullopt;
  return MakeTime(year, mon + 1, day, h, m, sec);
}

// Printable ASCII without separators; this is why a name such as "bad name" is refused.
bool IsTokenChar(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Cookie octets, also admitting blanks and commas inside the value as browsers do.
bool IsValueChar(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::optional<std::string> ParseValue(std::string_view v) {
  // Strips one outer pair of quotes. A quote or backslash left inside fails the check below and
  // with it the whole cookie, so values with escapes don't get through.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char c : v) {
    if (!IsValueChar(c)) return std::nullopt;
  }
  return std::string(v);
}

// Max-Age by RFC 6265 section 5.2.2: an optional "-" and digits; huge values saturate.
std::optional<int64_t> ParseMaxAge(std::string_view v) {
  bool neg = !v.empty() && v[0] == '-';
  std::string_view digits = neg ? v.substr(1) : v;
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    // Up to this limit n * 10 + 9 still fits. Past it n sticks at the maximum, which is over the
    // limit itself, so later digits are checked but change nothing.
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      n = std::numeric_limits<int64_t>::max();
    } else {
      n = n * 10 + (c - '0');
    }
  }
  // Negating can't overflow, since n is at most the maximum and the minimum lies one further from
  // zero.
  return neg ? -n : n;
}

// Letters, digits and ":" aren't delimiters, so a clock time stays one token; "-" is one, so
// "09-Jun-21" falls into three.
bool IsDateDelimiter(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b == 0x09 || (b >= 0x20 && b <= 0x2f) || (b >= 0x3b && b <= 0x40) || (b >= 0x5b && b <= 0x60) ||
         (b >= 0x7b && b <= 0x7e);
}

// Leading 1 to `max` digits of a date token, not followed by another digit.
std::optional<int> LeadingDigits(std::string_view tok, size_t min, size_t max, size_t* used = nullptr) {
  size_t n = 0;
  while (n < tok.size() && IsDigit(tok[n])) ++n;
  // Counts the whole run of digits first, so "2021" with a maximum of 2 is refused, not read as
  // 20. Other characters may follow the digits.
  if (n < min || n > max) return std::nullopt;
  int v = 0;
  for (size_t k = 0; k < n; ++k) v = v * 10 + (tok[k] - '0');
  if (used) *used = n;
  return v;
}

}  // namespace

// Max-Age alone decides when present. With neither attribute the cookie isn't a deletion.
bool SetCookie::Deletes(TimePoint now) const {
  if (MaxAge) return *MaxAge <= 0;
  return Expires && *Expires < now;
}

std::optional<SetCookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string> parts = platform::Split(line, ";");
  std::string pair = platform::TrimSpace(parts[0]);
  size_t eq = pair.find('=');
  // A line without "=" in its first part is no cookie, though an empty value after it is accepted.
  if (eq == std::string::npos) return std::nullopt;
  SetCookie c;
  c.Name = platform::TrimSpace(pair.substr(0, eq));
  if (c.Name.empty()) return std::nullopt;
  for (char ch : c.Name) {
    if (!IsTokenChar(ch)) return std::nullopt;
  }
  auto value = ParseValue(platform::TrimSpace(pair.substr(eq + 1)));
  if (!value) return std::nullopt;
  c.Value = std::move(*value);

  // Unknown attributes are passed over and a repeated one replaces the earlier. A Max-Age or
  // Expires that can't be read leaves the field as it was.
  for (size_t k = 1; k < parts.size(); ++k) {
    std::string attr = platform::TrimSpace(parts[k]);
    if (attr.empty()) continue;
    size_t aeq = attr.find('=');
    std::string name = platform::ToLowerASCII(platform::TrimSpace(attr.substr(0, aeq)));
    std::string val = aeq == std::string::npos ? "" : platform::TrimSpace(attr.substr(aeq + 1));
    if (name == "max-age") {
      if (auto v = ParseMaxAge(val)) c.MaxAge = v;
    } else if (name == "expires") {
      if (auto t = ParseCookieDate(val)) c.Expires = t;
    } else if (name == "domain") {
      c.Domain = val;
    } else if (name == "path") {
      c.Path = val;
    } else if (name == "secure") {
      c.Secure = true;
    } else if (name == "httponly") {
      c.HttpOnly = true;
    } else if (name == "samesite") {
      c.SameSite = val;
    }
  }
  return c;
}

// The order doesn't affect the result, as no text fits two layouts: they part at "Sun, ", "Sunday,
// " and "Sun ".
std::optional<TimePoint> ParseHTTPDate(std::string_view s) {
  if (auto t = ParseIMFFixdate(s)) return t;
  if (auto t = ParseRFC850(s)) return t;
  return ParseAsctime(s);
}

// Each token goes to the first field still unset that accepts it, tried as time, day, month, then
// year. Tokens that fit nothing, such as the weekday, are dropped.
std::optional<TimePoint> ParseCookieDate(std::string_view s) {
  std::optional<int> hour, minute, second, day, month, year;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsDateDelimiter(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsDateDelimiter(s[i])) ++i;
    std::string_view tok = s.substr(start, i - start);
    if (tok.empty()) continue;
    if (!hour) {
      size_t n1 = 0, n2 = 0, n3 = 0;
      auto h = LeadingDigits(tok, 1, 2, &n1);
      if (h && n1 < tok.size() && tok[n1] == ':') {
        auto m = LeadingDigits(tok.substr(n1 + 1), 1, 2, &n2);
        // Where the second colon must be: for "10:18:14", n1 and n2 are 2, so p is 5 and the
        // seconds start at 6.
        size_t p = n1 + 1 + n2;
        if (m && p < tok.size() && tok[p] == ':') {
          auto sec = LeadingDigits(tok.substr(p + 1), 1, 2, &n3);
          if (sec) {
            hour = h, minute = m, second = sec;
            continue;
          }
        }
      }
    }
    if (!day) {
      // Needs a run of at most two digits, so "2021" falls through to the year. Once the day is
      // set, a later "21" gets there as well.
      if (auto d = LeadingDigits(tok, 1, 2)) {
        day = d;
        continue;
      }
    }
    if (!month && tok.size() >= 3) {
      // Three letters are enough, so "june" counts as "jun".
      std::string prefix = platform::ToLowerASCII(tok.substr(0, 3));
      bool found = false;
      for (size_t k = 0; k < kMonths.size(); ++k) {
        if (prefix == kMonths[k]) {
          month = static_cast<int>(k) + 1;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    if (!year) {
      if (auto y = LeadingDigits(tok, 2, 4)) year = y;
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  int y = *year;
  // 99 becomes 1999, 70 becomes 1970 and 69 becomes 2069. A year already raised to 19xx is out of
  // the second test's reach.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  // Three-digit years end here too, being below 1601. Days that a shorter month lacks are left to
  // MakeTime.
  if (*day < 1 || *day > 31 || y < 1601) return std::nullopt;
  return MakeTime(y, *month, *day, *hour, *minute, *second);
}

}  // namespace parlox::cookies
