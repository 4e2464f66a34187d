// The redirect policy of the main client: at most 5 redirects, and redirects
// that mean the session can no longer be used become typed errors.
#include "parlox/cookies/setcookie.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/httpclient/redact.h"

namespace parlox::httpclient {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its percent-escapes decoded (malformed escapes stay as they are).
std::string UnescapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      int hi = HexValue(p[i + 1]), lo = HexValue(p[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += p[i];
  }
  return out;
}

struct ParsedURL {
  std::string host;
  std::string path;  // decoded
};

ParsedURL ParseForRedirect(std::string_view url) {
  auto u = platform::http::URL::Parse(url);
  if (!u) return {};
  return {u->host, UnescapePath(u->path)};
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return !suffix.empty() && s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

VerificationPath accountVerificationPath(std::string_view path) {
  size_t b = path.find_first_not_of('/');
  std::string norm = "/";
  if (b != std::string_view::npos) {
    size_t e = path.find_last_not_of('/');
    norm.append(path.substr(b, e - b + 1));
    norm += '/';
  }
  VerificationPath v;
  v.challenge = norm.find("/challenge/") != std::string::npos || norm.find("/auth_platform/") != std::string::npos;
  v.checkpoint = norm.find("/checkpoint/") != std::string::npos;
  return v;
}

platform::Status ClassifyRedirect(std::string_view next_url, std::string_view path,
                                  const std::vector<std::string>& set_cookie_lines) {
  VerificationPath v = accountVerificationPath(path);
  std::string url(next_url);
  if (v.challenge) return platform::Fail(RedirectedError{ErrChallengeRequired, url}.AsError());
  if (path == "/accounts/suspended/") return platform::Fail(RedirectedError{ErrAccountSuspended, url}.AsError());
  if (path == "/consent/" || path.starts_with("/privacy/consent/")) {
    return platform::Fail(RedirectedError{ErrConsentRequired, url}.AsError());
  }
  if (v.checkpoint) return platform::Fail(RedirectedError{ErrCheckpointRequired, url}.AsError());
  for (const std::string& line : set_cookie_lines) {
    auto c = cookies::ParseSetCookie(line);
    if (!c || (c->Name != "xs" && c->Name != "sessionid")) continue;
    if (c->MaxAge && *c->MaxAge <= 0) {
      return platform::Fail(WrapText(ErrAccessTokenInvalid, "", ": " + c->Name + " cookie was deleted"));
    }
  }
  if (path == "/login.php") return platform::Fail(WrapText(ErrLoginRedirect, "", " to " + url));
  return platform::Ok();
}

platform::Status HTTPClient::checkHTTPRedirect(const platform::http::Request& next,
                                               const platform::http::Response& redirect,
                                               const std::vector<platform::http::Request>& via) {
  if (redirect.status == 0) return platform::Ok();
  if (via.size() > 5) return platform::Fail(ErrTooManyRedirects);
  ParsedURL u = ParseForRedirect(next.url);
  VerificationPath v = accountVerificationPath(u.path);
  if (!EndsWith(u.host, MediaCDNDomain) && !EndsWith(u.host, OnionMediaHost)) {
    if (v.any()) {
      log.Warn("HTTP request was redirected", {platform::log::Str("redirect_type", "account_verification")});
    } else {
      std::string prev;
      if (!via.empty()) {
        prev = via.back().url;
        if (accountVerificationPath(ParseForRedirect(prev).path).any()) prev = "account_verification";
      }
      log.Warn("HTTP request was redirected",
               {platform::log::Str("url", RedactURL(next.url)), platform::log::Str("prev_url", RedactURL(prev))});
    }
  }
  return ClassifyRedirect(next.url, u.path, redirect.headers.Values("set-cookie"));
}

}  // namespace parlox::httpclient
