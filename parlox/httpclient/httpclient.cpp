#include "parlox/httpclient/httpclient.h"

#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/redact.h"

namespace parlox::httpclient {

namespace log = platform::log;

HTTPClient::HTTPClient(Owner* owner, Configs* configs, std::shared_ptr<platform::Clock> clock)
    : parent(owner), log(owner != nullptr ? owner->GetLogger() : log::Logger()), configs_(configs),
      clock_(clock ? std::move(clock) : platform::Clock::Real()) {}

std::unique_ptr<HTTPClient> NewHTTPClient(Owner* owner, Configs* configs, const HTTPSettings& settings,
                                          std::shared_ptr<platform::Clock> clock) {
  auto c = std::make_unique<HTTPClient>(owner, configs, std::move(clock));
  c->SetConfig(settings);
  return c;
}

void HTTPClient::SetConfig(HTTPSettings settings) {
  settings.timeout = kTimeout;
  settings.response_header_timeout = kResponseHeaderTimeout;
  settings.force_http1 = false;
  settings.check_redirect = nullptr;

  std::unique_lock lock(mu_);
  if (!proxyAddr_.empty()) settings.proxy = proxyAddr_;
  HTTPSettings_ = settings;

  HTTPSettings ws = settings;
  ws.timeout = kWebsocketTimeout;
  ws.force_http1 = true;  // the Chrome TLS identity, but only HTTP/1.1 through ALPN

  HTTPSettings main = settings;
  main.check_redirect = [this](const platform::http::Request& next, const platform::http::Response& redirect,
                               const std::vector<platform::http::Request>& via) {
    return checkHTTPRedirect(next, redirect, via);
  };

  auto previous = std::move(HTTP_);
  HTTP_ = std::make_shared<platform::http::Client>(std::move(main));
  websocketClient_ = std::make_shared<platform::http::Client>(std::move(ws));
  lock.unlock();
  // Requests in flight keep the old client alive; only its unused connections go.
  if (previous) previous->CloseIdleConnections();
}

platform::Status HTTPClient::SetProxy(std::string_view proxy) {
  std::string scheme, host;
  if (!proxy.empty()) {
    auto u = platform::http::URL::Parse(proxy);
    if (!u) return platform::Fail(u.error());
    scheme = u->scheme;
    host = u->Authority();
  }
  HTTPSettings current;
  {
    std::lock_guard lock(mu_);
    proxyAddr_ = std::string(proxy);
    current = HTTPSettings_;
  }
  current.proxy.clear();
  SetConfig(std::move(current));
  log.Debug("Using proxy", {log::Str("scheme", scheme), log::Str("host", host)});
  return platform::Ok();
}

bool HTTPClient::UpdateProxy(std::string_view reason) {
  if (!GetNewProxy) return true;
  auto proxy = GetNewProxy(reason);
  if (!proxy) {
    log.Error("Failed to get new proxy", {RedactedErr(proxy.error()), log::Str("reason", reason)});
    return false;
  }
  if (auto st = SetProxy(*proxy); !st) {
    log.Error("Failed to set new proxy", {RedactedErr(st.error()), log::Str("reason", reason)});
    return false;
  }
  return true;
}

std::shared_ptr<platform::http::Client> HTTPClient::HTTP() const {
  std::lock_guard lock(mu_);
  return HTTP_;
}

std::shared_ptr<platform::http::Client> HTTPClient::WebsocketClient() const {
  std::lock_guard lock(mu_);
  return websocketClient_;
}

HTTPSettings HTTPClient::GetHTTPSettings() const {
  std::lock_guard lock(mu_);
  return HTTPSettings_;
}

std::string HTTPClient::ProxyAddr() const {
  std::lock_guard lock(mu_);
  return proxyAddr_;
}

std::string_view StripJSONPrefix(std::string_view body) {
  constexpr std::string_view kPrefix = "for (;;);";
  if (body.starts_with(kPrefix)) body.remove_prefix(kPrefix.size());
  return body;
}

}  // namespace parlox::httpclient
