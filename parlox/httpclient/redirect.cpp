// The redirect policy of the main client: at most 5 redirects, and redirects
// that mean the session can no longer be used become typed errors.
#include "parlox/cookies/setcookie.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/httpclient/redact.h"
#include "platform/base/strings.h"

namespace parlox::httpclient {

namespace {

struct ParsedURL {
  std::string host;
  std::string path;  // decoded
};

// A URL that does not parse yields an empty host and path, which match none of the path rules. The
// path is decoded so that /%63heckpoint/ is seen as /checkpoint/.
ParsedURL ParseForRedirect(std::string_view url) {
  auto u = platform::http::URL::Parse(url);
  if (!u) return {};
  return {u->host, platform::PercentDecodeLenient(u->path)};
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // Every string ends with an empty suffix, so one is refused; otherwise an empty domain would
  // match all hosts.
  return !suffix.empty() && s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Brings the path to one leading and one trailing slash, then looks for whole segments at any
// depth: "/checkpoint" and "//checkpoint//" match, "/checkpoints/" does not.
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

// The first match wins, so the order sets which error is reported: a path with both a challenge
// and a checkpoint segment is a challenge, and a deleted session cookie is reported ahead of a
// plain login redirect.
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
    // A Max-Age of zero or less tells a browser to drop the cookie; a cookie without a Max-Age is
    // passed over.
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
  // via lists the earlier requests, newest last. Counting the original one, the fifth redirect has
  // 5 entries and passes, the sixth has 6 and fails.
  if (via.size() > 5) return platform::Fail(ErrTooManyRedirects);
  ParsedURL u = ParseForRedirect(next.url);
  VerificationPath v = accountVerificationPath(u.path);
  // Media hosts are left out of the log only; their redirects are still counted and classified.
  if (!EndsWith(u.host, MediaCDNDomain) && !EndsWith(u.host, OnionMediaHost)) {
    if (v.any()) {
      log.Warn("HTTP request was redirected", {platform::log::Str("redirect_type", "account_verification")});
    } else {
      std::string prev;
      if (!via.empty()) {
        prev = via.back().url;
        // A verification URL stays out of these log lines, whether it is the next or the previous
        // one; a fixed label takes its place.
        if (accountVerificationPath(ParseForRedirect(prev).path).any()) prev = "account_verification";
      }
      log.Warn("HTTP request was redirected",
               {platform::log::Str("url", RedactURL(next.url)), platform::log::Str("prev_url", RedactURL(prev))});
    }
  }
  return ClassifyRedirect(next.url, u.path, redirect.headers.Values("set-cookie"));
}

}  // namespace parlox::httpclient
