// Where the hidden web page lives on the service's web site, and the small
// pure rules about it that need no web view: its addresses, the media rule
// list it is given, the cookies it is signed in with, and which script
// messages count. Tests point the settings at a loopback fixture server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::web {

struct WebSettings {
  // The service's web site: scheme and host (and port), no trailing slash.
  std::string siteOrigin = "https://www.duduvuzi.com";
  // The web domain the session cookies are set for (and all its subdomains).
  std::string webDomain = "duduvuzi.com";
  // Pictures and videos of hosts under this domain are not loaded on the messages pages.
  std::string mediaHostDomain = "dvcdn.net";
  // Session cookies the web client may read from script; every other one is HttpOnly.
  std::vector<std::string> scriptReadableCookies;
};

// The page's home: the origin followed by "/messages/new/".
std::string MessagesURL(const WebSettings& s);
// The origin followed by `path`.
std::string SiteURL(const WebSettings& s, std::string_view path);
// The host of the site origin ("www.duduvuzi.com").
std::string WebHost(const WebSettings& s);

// The path of an absolute URL ("/" when it has none); none for a URL without "//".
std::optional<std::string> PathOfURL(std::string_view url);
// The host of an absolute URL, lower-cased, without port; empty when there is none.
std::string HostOfURL(std::string_view url);
// `path` without leading and trailing "/" characters.
std::string_view TrimSlashes(std::string_view path);

// The content rule list "MessagesPageMedia" in WebKit's content blocker JSON:
// images and media from any subdomain of the media host domain are blocked
// while the top-level page is a secure messages page of the site.
std::string MediaRulesJSON(const WebSettings& s);

// One session cookie as the page's store keeps it.
struct SessionCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = true;
  bool httpOnly = true;
  bool sameSiteLax = true;
  std::chrono::system_clock::time_point expires;
  bool operator==(const SessionCookie&) const = default;
};
inline constexpr std::chrono::seconds kCookieLifetime{31'536'000};  // 365 days
// The cookie the page stores for one entry of the core's session cookies.
SessionCookie MakeSessionCookie(const WebSettings& s, std::string name, std::string value,
                                std::chrono::system_clock::time_point now);

// A script message as the app's own page scripts post it: {"token": the
// controller's token, "body": any JSON}. Its body when the token matches and
// the page's main frame is on the site's host; none otherwise (a page
// script, another frame, a popup or another site posted it).
std::optional<std::string> AcceptScriptMessage(std::string_view messageJSON, std::string_view token,
                                               std::string_view pageURL, const WebSettings& s);

// Which frames of a page a user script runs in.
enum class ScriptFrames {
  top,  // the top page only
  all,  // the top page and every frame in it
};

// The start of a user script that posts to the handler `handler` with the
// token: defines `post(body)` in the script's own closure, taken at document
// start before any page script runs, only in a page that no other page
// opened (and only in its top frame unless `frames` is all). `body` is the
// rest of the script, run inside that closure.
std::string MessagingScript(std::string_view handler, std::string_view token, std::string_view body,
                            ScriptFrames frames = ScriptFrames::top);

// A fresh random token (32 hexadecimal digits).
std::string NewMessageToken();

// The user agent the page presents.
inline constexpr char kWebUserAgent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 "
    "Safari/605.1.15";

}  // namespace app::web
