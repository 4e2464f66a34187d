// The request headers of the desktop browser identity, and the session's own.
#include "parlox/cookies/cookies.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/httpclient.h"
#include "platform/http/identity.h"

namespace parlox::httpclient {

namespace identity = platform::http::identity;

namespace {

constexpr const char* kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";

}  // namespace

platform::http::Headers HTTPClient::BuildHeaders(bool with_session_headers, bool page_load) {
  platform::http::Headers h;
  h.Set("accept", page_load ? kPageAccept : "*/*");
  h.Set("accept-language", "en-US,en;q=0.9");
  h.Set("dpr", "1");
  h.Set("user-agent", identity::kUserAgent);
  h.Set("sec-ch-ua", identity::kSecChUa);
  h.Set("sec-ch-ua-platform", identity::kSecChUaPlatform);
  h.Set("sec-ch-prefers-color-scheme", "light");
  h.Set("sec-ch-ua-full-version-list", identity::kSecChUaFullVersionList);
  h.Set("sec-ch-ua-mobile", identity::kSecChUaMobile);
  h.Set("sec-ch-ua-model", "\"\"");
  h.Set("sec-ch-ua-platform-version", "\"\"");

  cookies::Cookies* c = GetCookies();
  if (page_load) {
    h.Set("sec-fetch-dest", "document");
    h.Set("sec-fetch-mode", "navigate");
    h.Set("sec-fetch-site", "none");
    h.Set("sec-fetch-user", "?1");
    h.Set("upgrade-insecure-requests", "1");
  } else {
    // addDuduvuziHeaders
    if (configs_ != nullptr && !configs_->LSDToken.empty()) h.Set("x-dv-lsd", configs_->LSDToken);
    if (!GetPlatform().IsZedadorad()) {
      if (c != nullptr) {
        if (std::string v = c->Get("csrftoken"); !v.empty()) h.Set("x-csrftoken", v);
        if (std::string v = c->Get("mid"); !v.empty()) h.Set("x-mid", v);
        if (std::string v = c->GetYVWWWClaim(); !v.empty()) h.Set("x-yv-www-claim", v);
      }
      h.Set("x-yv-app-id", configs_ != nullptr ? configs_->BrowserConfigTable.CurrentUserInitialData.AppID : "");
      h.Set("X-YV-Max-Touch-Points", "0");
    }
  }

  if (with_session_headers && c != nullptr) {
    if (std::string cookie = c->String(); !cookie.empty()) h.Set("cookie", cookie);
    h.Set("viewport-width", c->GetViewports().first);
    h.Set("x-asbd-id", "359341");
  }
  return h;
}

HTTPQuery HTTPClient::NewHTTPQuery() {
  int64_t req = graphQLRequests.fetch_add(1) + 1;
  HTTPQuery q;
  q.A = "1";
  q.Req = FormatBase36(req);
  if (configs_ != nullptr) {
    const auto& t = configs_->BrowserConfigTable;
    q.User = t.CurrentUserInitialData.UserID;
    q.Hs = t.SiteData.HasteSession;
    q.Dpr = FormatG4(t.SiteData.Pr);
    q.Ccg = t.WebConnectionClassServerGuess.ConnectionClass;
    q.Rev = std::to_string(t.SiteData.SpinR);
    q.S = configs_->WebSessionID;
    q.Hsi = t.SiteData.Hsi;
    q.Dyn = configs_->Bitmap.CompressedStr;
    q.Csr = configs_->CSRBitmap.CompressedStr;
    q.OrbitReq = configs_->OrbitReq;
    q.DvDtsg = t.DTSGInitData.Token;
    q.Jazoest = configs_->Jazoest;
    q.Lsd = configs_->LSDToken;
    q.SpinR = std::to_string(t.SiteData.SpinR);
    q.SpinB = t.SiteData.SpinB;
    q.SpinT = std::to_string(t.SiteData.SpinT);
  }
  if (GetPlatform().IsYelvo()) {
    q.Jssesw = "1";
    q.D = "www";
  } else {
    q.Aaid = "0";
  }
  return q;
}

}  // namespace parlox::httpclient
