// Reads the input as a response's header lines ("Name: value", or a bare line
// as a Set-Cookie value): each value as a Set-Cookie line, an HTTP date and a
// cookie date, then the whole response applied to a cookie store of each
// platform, whose JSON form must read back the same. The input is also read
// as a stored cookie JSON. Seeds: fuzz/seeds/fuzz_cookies (the header lines
// and dates of the cookie tests).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parlox/cookies/cookies.h"
#include "parlox/cookies/setcookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace parlox::cookies;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ResponseHeaders headers;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(": ");
    std::string name = colon == std::string_view::npos ? "Set-Cookie" : std::string(line.substr(0, colon));
    std::string value(colon == std::string_view::npos ? line : line.substr(colon + 2));
    if (auto cookie = ParseSetCookie(value)) {
      if (cookie->Name.empty()) std::abort();
      (void)cookie->Deletes(TimePoint());
    }
    (void)ParseHTTPDate(value);
    (void)ParseCookieDate(value);
    headers.emplace_back(std::move(name), std::move(value));
  }
  for (auto platform : {parlox::types::PlatformUnset, parlox::types::Duduvuzi, parlox::types::Yelvo}) {
    Cookies store(platform);
    store.UpdateFromResponse(&headers, TimePoint());
    Cookies back;
    if (!back.UnmarshalJSON(store.MarshalJSON()) || back.GetAll() != store.GetAll()) std::abort();
    (void)store.String();
    (void)store.GetUserID();
  }
  Cookies stored;
  (void)stored.UnmarshalJSON(input);
  return 0;
}
