// The rules of the login window (login_window.h), kept apart from WebKit so
// they are tested without a display: which cookies belong to the service,
// the single hand-over of the session cookies, and the user agent each
// navigation needs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::shell {

// Where the login happens. Hosts are settings so that tests point them at a
// loopback server.
struct LoginSettings {
  std::string siteURL = "https://www.duduvuzi.com";  // the service's web site, no trailing slash
  std::string cookieDomain = "duduvuzi.com";         // the service's web domain
  std::string googleDomain = "google.com";           // Google's sign-in pages live under it
};

std::string LoginURL(const LoginSettings& s);  // the site's "/login/"
std::string HomeURL(const LoginSettings& s);   // the site's "/"
// What the window says when the login page cannot be loaded: "Can't reach
// <host of the site>. Check your connection."
std::string UnreachableText(const LoginSettings& s);
inline constexpr char kTryAgain[] = "Try Again";

// The identity shown to Google's sign-in pages, which refuse embedded
// browsers that look like an app.
inline constexpr char kSafariUserAgent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 "
    "Safari/605.1.15";

// Whether a cookie of `cookieDomain` (as the cookie store reports it, maybe
// with a leading dot) is the service's: the domain itself or a subdomain of
// it, at a dot boundary and ignoring case. "evil-duduvuzi.com" is not ours.
bool IsServiceCookieDomain(std::string_view cookieDomain, std::string_view serviceDomain);

struct WebCookie {
  std::string name;
  std::string value;
  std::string domain;
};

// Name to value of the service's cookies; of two with the same name the one
// listed later wins.
std::map<std::string, std::string> ServiceCookies(const std::vector<WebCookie>& cookies, std::string_view serviceDomain);

// The hand-over: once the service's cookies hold both "c_user" and "xs",
// they are handed over once, all of them; after that nothing is read until
// the owner clears `didSubmit` (a failed login).
class CookieHandOver {
 public:
  bool didSubmit() const { return didSubmit_; }
  void setDidSubmit(bool v) { didSubmit_ = v; }
  // The cookies to hand over now, or nothing.
  std::optional<std::map<std::string, std::string>> Offer(const std::vector<WebCookie>& cookies,
                                                          std::string_view serviceDomain);

 private:
  bool didSubmit_ = false;
};

struct NavigationRequest {
  bool subFrame = false;
  std::optional<std::string> url;
  std::optional<std::string> method;  // HTTP method, when known
};

struct NavigationDecision {
  bool allow = true;
  std::optional<std::string> setUserAgent;  // make this the web view's user agent first
  bool reload = false;                      // load the same request again (then the navigation is cancelled)
  bool showBrowserCheck = false;            // show the "Finish this check in your browser" alert
  bool operator==(const NavigationDecision&) const = default;
};

// `currentUserAgent` is the web view's user agent now; `coreUserAgent` the
// core's browser identity, once known.
NavigationDecision DecideNavigation(const NavigationRequest& request, std::string_view currentUserAgent,
                                    const std::optional<std::string>& coreUserAgent, const LoginSettings& settings);

}  // namespace app::shell
