// Absolute URLs as the HTTP layer needs them: parsing, the parts a request
// uses, and resolving a redirect's Location against the current URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http {

struct URL {
  std::string scheme;    // lower-case
  std::string userinfo;  // "user:password", undecoded
  std::string host;      // lower-case, without the brackets of an IPv6 literal
  std::string port;      // as written; "" when absent
  std::string path;      // as written (escaped)
  std::string query;     // without "?"
  bool has_query = false;
  std::string fragment;

  // Parses an absolute URL ("scheme://host[:port]/path?query"); refuses
  // control characters and spaces.
  static Result<URL> Parse(std::string_view text);
  // Resolves a reference (absolute, "//host/x", "/x", "x", "?q" ...) against this URL.
  Result<URL> Resolve(std::string_view ref) const;

  std::string String() const;
  // The port, or the scheme's default (80, 443).
  uint16_t EffectivePort() const;
  // host[:port] as written, with brackets for IPv6: the Host header's value.
  std::string Authority() const;
  // host:port with the default port filled in: the address to dial.
  std::string HostPort() const;
  // The path (or "/") and the query: the target of an HTTP request.
  std::string RequestURI() const;
};

}  // namespace platform::http
