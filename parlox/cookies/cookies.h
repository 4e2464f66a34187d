// The per-account store of the service's web-session cookies.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlox/cookies/setcookie.h"
#include "parlox/types/platform.h"
#include "platform/base/error.h"

namespace parlox::cookies {

// A cookie name as the service uses it.
using ServiceCookieName = std::string;

// A response's header lines in order: (name, value); names match without regard to case.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

class Cookies {
 public:
  explicit Cookies(types::Platform platform = types::PlatformUnset) : Platform(platform) {}
  Cookies(const Cookies&) = delete;
  Cookies& operator=(const Cookies&) = delete;

  // Selects which cookie names matter; set by the creator.
  types::Platform Platform;

  // Replaces every cookie with a copy of `values`.
  void UpdateValues(const std::map<ServiceCookieName, std::string>& values);

  // The cookies as one JSON object of strings, names in ascending order.
  // Not locked: only for a store that no other thread uses at the time.
  std::string MarshalJSON() const;
  // Reads a JSON object of strings into the cookies (adding to what is
  // there). Not locked, like MarshalJSON.
  platform::Status UnmarshalJSON(std::string_view json);

  // The "cookie" request header: name=value pairs joined with "; ".
  std::string String() const;
  // Width and height from "wd" ("1280x720"); ("1920", "1003") when it is absent or malformed.
  std::pair<std::string, std::string> GetViewports() const;
  // The required cookie names of the platform's family that are absent or empty, in order.
  std::vector<std::string> GetMissingCookieNames() const;
  // True when the family's login cookie is not empty.
  bool IsLoggedIn() const;
  // The family's user-ID cookie as a number: 0 when absent or not a number,
  // the nearest 64-bit bound when out of range.
  int64_t GetUserID() const;
  std::string Get(std::string_view name) const;
  std::map<ServiceCookieName, std::string> GetAll() const;
  // The last non-empty "x-yv-set-www-claim" response header seen.
  std::string GetYVWWWClaim() const;

  // Applies a response's Set-Cookie lines (and on the Yelvo platform the raw
  // routing-cookie rule) and its claim header. Nothing happens for null headers.
  void UpdateFromResponse(const ResponseHeaders* headers);
  void UpdateFromResponse(const ResponseHeaders* headers, TimePoint now);

 private:
  std::string GetLocked(std::string_view name) const;
  void updateRawYVRoutingCookie(std::string_view line, TimePoint now);

  mutable std::shared_mutex lock_;
  std::map<ServiceCookieName, std::string> values_;  // guarded by lock_ (except the JSON form)
  std::string yv_www_claim_;                        // guarded by lock_
};

// Null-safe form of IsLoggedIn: false when there is no store.
inline bool IsLoggedIn(const Cookies* c) { return c != nullptr && c->IsLoggedIn(); }

}  // namespace parlox::cookies
