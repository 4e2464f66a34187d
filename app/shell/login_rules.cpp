#include "app/shell/login_rules.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace app::shell {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsOrUnder(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

struct UrlParts {
  std::string host;
  std::string path;
};

std::optional<UrlParts> Parse(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  UrlParts p;
  if (const char* h = g_uri_get_host(uri)) p.host = h;
  p.path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return p;
}

}  // namespace

std::string LoginURL(const LoginSettings& s) { return s.siteURL + "/login/"; }
std::string HomeURL(const LoginSettings& s) { return s.siteURL + "/"; }

std::string UnreachableText(const LoginSettings& s) {
  std::string_view host = s.siteURL;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find('/'));
  return "Can't reach " + std::string(host) + ". Check your connection.";
}

bool IsServiceCookieDomain(std::string_view cookieDomain, std::string_view serviceDomain) {
  std::string host = Lower(cookieDomain);
  if (host.starts_with('.')) host.erase(0, 1);
  return IsOrUnder(host, Lower(serviceDomain));
}

std::map<std::string, std::string> ServiceCookies(const std::vector<WebCookie>& cookies,
                                                  std::string_view serviceDomain) {
  std::map<std::string, std::string> out;
  for (const auto& c : cookies) {
    if (IsServiceCookieDomain(c.domain, serviceDomain)) out[c.name] = c.value;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> CookieHandOver::Offer(const std::vector<WebCookie>& cookies,
                                                                        std::string_view serviceDomain) {
  if (didSubmit_) return std::nullopt;
  auto map = ServiceCookies(cookies, serviceDomain);
  if (!map.contains("c_user") || !map.contains("xs")) return std::nullopt;
  didSubmit_ = true;
  return map;
}

NavigationDecision DecideNavigation(const NavigationRequest& request, std::string_view currentUserAgent,
                                    const std::optional<std::string>& coreUserAgent, const LoginSettings& settings) {
  NavigationDecision d;
  if (request.subFrame || !request.url) return d;
  auto parts = Parse(*request.url);
  std::string host = parts ? Lower(parts->host) : std::string();
  bool google = IsOrUnder(host, Lower(settings.googleDomain));
  std::optional<std::string> wanted;
  if (google) {
    if (parts && parts->path.find("/signin/rejected") != std::string::npos) {
      d.allow = false;
      d.showBrowserCheck = true;
      return d;
    }
    wanted = kSafariUserAgent;
  } else {
    wanted = coreUserAgent;
  }
  if (!wanted || *wanted == currentUserAgent) return d;
  d.setUserAgent = wanted;
  if (google && (!request.method || *request.method == "GET")) {
    d.reload = true;
    d.allow = false;
  }
  return d;
}

}  // namespace app::shell
