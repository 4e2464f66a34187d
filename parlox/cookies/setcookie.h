// Set-Cookie header lines (RFC 6265) and the HTTP date formats (RFC 9110).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::cookies {

using TimePoint = std::chrono::system_clock::time_point;

// One cookie as a Set-Cookie line states it.
struct SetCookie {
  std::string Name;
  std::string Value;  // surrounding double quotes removed
  std::optional<int64_t> MaxAge;
  std::optional<TimePoint> Expires;
  std::string Domain;
  std::string Path;
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;

  // Whether the cookie, received at `now`, asks to be deleted: a Max-Age of 0
  // or less, or without Max-Age an Expires date before `now`.
  bool Deletes(TimePoint now) const;
};

// Parses one Set-Cookie header value. Lines without a valid name=value pair
// (the name a token, the value made of cookie octets, optionally quoted) give
// nothing. Unknown or malformed attributes are ignored.
std::optional<SetCookie> ParseSetCookie(std::string_view line);

// Parses an HTTP date in one of its three forms, tried in order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994").
std::optional<TimePoint> ParseHTTPDate(std::string_view s);

// The lenient cookie-date algorithm of RFC 6265 section 5.1.1.
std::optional<TimePoint> ParseCookieDate(std::string_view s);

}  // namespace parlox::cookies
