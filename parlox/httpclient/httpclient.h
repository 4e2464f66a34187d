// HTTPClient: the protocol client's only way to the service's web endpoints.
// Requests look like desktop Chrome's (TLS and HTTP/2 identity from the
// transport, Chrome's header set from BuildHeaders), carry the service's form
// fields (NewHTTPQuery), are retried when the failure is transient, and
// redirects that end the session become typed errors (errors.h).
//
// One HTTPClient is shared by many threads without a lock: the request
// counters are atomic and the transports are swapped only by SetConfig,
// which never disturbs requests in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlox/httpclient/owner.h"
#include "parlox/httpclient/errors.h"
#include "parlox/httpclient/query.h"
#include "parlox/httpclient/upload.h"
#include "parlox/types/platform.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace parlox::table {
class KSTable;
}

namespace parlox::graphql {
struct KSPlatformGraphQLKeelsonVariables;
}

namespace parlox::httpclient {

struct Configs;

using HTTPSettings = platform::http::Settings;

// What one request gave: the response (its body moved into Body), the body,
// and the failure. A response can come together with a failure (status
// failures, unreadable bodies, challenge and checkpoint redirects).
struct RequestResult {
  std::optional<platform::http::Response> Response;
  std::string Body;
  std::optional<platform::Error> Err;

  bool ok() const { return !Err.has_value(); }
  int Status() const { return Response ? Response->status : 0; }
};

// Adds fields to every log record of one request.
using LogFieldsHook = std::function<void(std::vector<platform::log::Field>&)>;

class HTTPClient {
 public:
  // The overall time-out of the WebSocket handshake client.
  static constexpr std::chrono::milliseconds kWebsocketTimeout{20'000};
  static constexpr std::chrono::milliseconds kTimeout{60'000};
  static constexpr std::chrono::milliseconds kResponseHeaderTimeout{20'000};
  static constexpr int kMaxRetries = 5;
  static constexpr std::chrono::seconds kRetryStep{3};

  // `owner` and `configs` must outlive the client.
  HTTPClient(Owner* owner, Configs* configs, std::shared_ptr<platform::Clock> clock = platform::Clock::Real());
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Builds the main client and the WebSocket client from `settings` (overall
  // time-out 60 s, response headers 20 s) and the current proxy.
  void SetConfig(HTTPSettings settings);
  // Uses `proxy` (a URL; empty for none) from now on.
  platform::Status SetProxy(std::string_view proxy);
  // Asks GetNewProxy for a proxy and applies it; true when nothing needed doing or it worked.
  bool UpdateProxy(std::string_view reason);

  HTTPQuery NewHTTPQuery();
  platform::http::Headers BuildHeaders(bool with_session_headers, bool page_load);

  // Sends with retries: at most 6 attempts, 3 s times the attempt count apart.
  // `body_limit` (0: none) stops reading a longer response body; the result
  // then fails with platform::http::ErrBodyTooLarge (not retried).
  RequestResult MakeRequest(const platform::Context& ctx, std::string_view url, std::string_view method,
                            platform::http::Headers headers, std::string body, std::string_view content_type,
                            size_t body_limit = 0);
  // One attempt on the main client.
  RequestResult MakeRequestOnce(const platform::Context& ctx, std::string_view url, std::string_view method,
                                platform::http::Headers headers, std::string body, std::string_view content_type,
                                size_t body_limit = 0);
  // The retry loop with extra log fields.
  RequestResult makeRequest(const platform::Context& ctx, std::string_view url, std::string_view method,
                            platform::http::Headers headers, std::string body, std::string_view content_type,
                            const LogFieldsHook& hook, size_t body_limit = 0);
  // A page load (GET); the cookie store learns from any response that came back.
  platform::Result<std::string> fetchPageData(const platform::Context& ctx, std::string_view url);

  // Posts a stored GraphQL document; `variables_json` is the variables' JSON text.
  RequestResult MakeGraphQLRequest(const platform::Context& ctx, std::string_view name, std::string_view variables_json);
  // The same for any record with a JSON form.
  template <class T>
  RequestResult MakeGraphQLRequestWith(const platform::Context& ctx, std::string_view name, const T& variables);

  // Uploads one file for a plain chat (`thread_key` names the chat in the
  // referer); sends again, 3 s times the count apart, while the answer
  // cannot be read (at most 6 sends).
  platform::Result<types::CourierUploadResponse> SendCourierUploadRequest(const platform::Context& ctx,
                                                                          int64_t thread_key,
                                                                          const CourierMedia& media);
  // Reads an upload answer ("for (;;);" prefix allowed).
  platform::Result<types::CourierUploadResponse> parseCourierResponse(std::string_view body);

  // Sends a Keelson request as the variables of the platform's Keelson
  // document and runs the program in the answer into a new table.
  platform::Result<std::shared_ptr<table::KSTable>> MakeKSRequest(
      const platform::Context& ctx, const graphql::KSPlatformGraphQLKeelsonVariables& variables,
      int64_t request_type);

  // The redirect policy of the main client.
  platform::Status checkHTTPRedirect(const platform::http::Request& next, const platform::http::Response& redirect,
                                     const std::vector<platform::http::Request>& via);

  cookies::Cookies* GetCookies() { return parent->GetCookies(); }
  types::Platform GetPlatform() { return parent->GetPlatform(); }

  // The clients in use now (a request keeps the ones it started with).
  std::shared_ptr<platform::http::Client> HTTP() const;
  std::shared_ptr<platform::http::Client> WebsocketClient() const;
  HTTPSettings GetHTTPSettings() const;
  std::string ProxyAddr() const;

  platform::Clock& clock() { return *clock_; }
  platform::log::Logger& logger() { return log; }
  Configs* configs() { return configs_; }
  int64_t RequestCount() const { return graphQLRequests.load(); }

  // Optional provider of a new proxy for a reason text; none by default.
  std::function<platform::Result<std::string>(std::string_view reason)> GetNewProxy;

  // Redirects to hosts ending in one of these are not logged (media downloads).
  std::string MediaCDNDomain = ".dvcdn.net";
  std::string OnionMediaHost = "media.duduvuzicorewwwi.onion";

  Owner* parent;
  platform::log::Logger log;
  std::atomic<int64_t> graphQLRequests{1};
  std::atomic<int64_t> lsRequests{0};

 private:
  RequestResult requestOnce(platform::http::Client& client, const platform::Context& ctx, std::string_view url,
                            std::string_view method, platform::http::Headers headers, std::string body,
                            std::string_view content_type, size_t body_limit);

  Configs* configs_;
  std::shared_ptr<platform::Clock> clock_;
  mutable std::mutex mu_;  // guards the fields below
  HTTPSettings HTTPSettings_;
  std::shared_ptr<platform::http::Client> HTTP_;
  std::shared_ptr<platform::http::Client> websocketClient_;
  std::string proxyAddr_;
};

// A client for `owner` with `configs`, built from `settings`.
std::unique_ptr<HTTPClient> NewHTTPClient(Owner* owner, Configs* configs, const HTTPSettings& settings,
                                          std::shared_ptr<platform::Clock> clock = platform::Clock::Real());

// Whether the request's URL path is an account-verification path.
struct VerificationPath {
  bool challenge = false;
  bool checkpoint = false;
  bool any() const { return challenge || checkpoint; }
};
VerificationPath accountVerificationPath(std::string_view path);

// The session-ending class of a redirect to `path` whose response set the
// cookies in `set_cookie_lines`; no error when the redirect may be followed.
platform::Status ClassifyRedirect(std::string_view next_url, std::string_view path,
                                  const std::vector<std::string>& set_cookie_lines);

template <class T>
RequestResult HTTPClient::MakeGraphQLRequestWith(const platform::Context& ctx, std::string_view name,
                                                 const T& variables) {
  auto text = platform::json::Marshal(variables);
  if (!text) {
    RequestResult r;
    r.Err = WrapText(text.error(), "failed to marshal graphql variables to json string: ");
    return r;
  }
  return MakeGraphQLRequest(ctx, name, *text);
}

// Drops the 9-byte "for (;;);" prefix when the body begins with it.
std::string_view StripJSONPrefix(std::string_view body);

}  // namespace parlox::httpclient
