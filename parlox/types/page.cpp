/*
 * Extracts four parameters from a URL's query by hand. The text is checked first, then the
 * fragment is cut off, and the query is split at '&' with each pair unescaped. The first malformed
 * part ends the parse with an error, while a missing key just gives an empty string.
 */
#include "parlox/types/page.h"

#include <optional>

#include "platform/base/strings.h"

namespace parlox::types {

platform::Result<AjaxQueryParams> Eqmc::ParseAjaxURLData() const {
  const std::string& u = AjaxURL;
  auto parse_error = [&](std::string_view why) {
    return platform::Fail("parse " + platform::Quote(u) + ": " + std::string(why));
  };
  for (char c : u) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return parse_error("invalid control character in URL");
  }
  if (!u.empty() && u[0] == ':') return parse_error("missing protocol scheme");

  std::string_view rest = u;
  // The fragment is cut before the search for '?', so a '?' after '#' does not start a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) query = rest.substr(q + 1);

  AjaxQueryParams params;
  std::optional<std::string> a, user, orbit, jazoest;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return platform::Fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    // Without '=', npos makes the key take the whole pair and the value is empty.
    size_t eq = pair.find('=');
    // Unescaping comes before the key is looked at, so a bad escape in an unrelated pair still
    // fails the whole parse.
    auto key = platform::QueryUnescape(pair.substr(0, eq));
    if (!key) return platform::Fail(key.error());
    auto value = platform::QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) return platform::Fail(value.error());
    // The optional tells an empty value from an absent one: "__a=&__a=5" keeps the empty first
    // value.
    auto take_first = [&](std::optional<std::string>& slot, std::string_view name) {
      if (*key == name && !slot) slot = *value;
    };
    take_first(a, "__a");
    take_first(user, "__user");
    take_first(orbit, "__orbit_req");
    take_first(jazoest, "jazoest");
  }
  params.A = a.value_or("");
  params.User = user.value_or("");
  params.OrbitReq = orbit.value_or("");
  params.Jazoest = jazoest.value_or("");
  return params;
}

}  // namespace parlox::types
