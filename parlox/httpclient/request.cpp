// One attempt, the retry loop and page loads.
#include <chrono>

#include "parlox/cookies/cookies.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/httpclient/redact.h"

namespace parlox::httpclient {

namespace {

namespace log = platform::log;
using platform::Error;

// The HTTP facility puts `<Method> "<url>": ` around transport failures; the
// cause without it.
const Error& WithoutFacilityWrap(const Error& err) {
  // The result refers either to err or to a cause held by it, so it must not outlive err. The
  // wrapper is dropped only if its text ends with the cause's text; otherwise it says something
  // after the cause that would be lost.
  const Error* c = err.Cause();
  if (c != nullptr && err.Text().ends_with(c->Text())) return *c;
  return err;
}

// The facility's wrapping names the request URL, which may carry the form's
// tokens: the same chain with them blanked.
Error RedactFacilityWrap(const Error& err) {
  const Error* c = err.Cause();
  if (c == nullptr || !err.Text().ends_with(c->Text())) return err;
  std::string_view prefix(err.Text());
  prefix.remove_suffix(c->Text().size());
  std::string redacted = RedactText(prefix);
  if (redacted == prefix) return err;
  return WrapText(*c, redacted);
}

// A failure reported by a client-side HTTP bridge rather than the service.
bool isClientHTTP(const RequestResult& r) {
  if (r.Err && r.Err->Text().find("error from client: ") != std::string::npos) return true;
  return r.Response && r.Response->proto == "XolClientHTTP/1.0";
}

double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A URL that does not parse gives an empty path, which accountVerificationPath counts as neither
// challenge nor checkpoint.
std::string PathOf(std::string_view url) {
  auto u = platform::http::URL::Parse(url);
  return u ? u->path : std::string();
}

}  // namespace

RequestResult HTTPClient::requestOnce(platform::http::Client& client, const platform::Context& ctx,
                                      std::string_view url, std::string_view method,
                                      platform::http::Headers headers, std::string body,
                                      std::string_view content_type, size_t body_limit) {
  platform::http::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  // An empty content_type leaves a content-type header set by the caller in place; the courier
  // upload relies on this for its multipart boundary.
  if (!content_type.empty()) headers.Set("content-type", std::string(content_type));
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.body_limit = body_limit;

  platform::http::Response stopped;
  auto resp = client.Do(ctx, req, &stopped);
  RequestResult out;
  if (!resp) {
    const Error& err = resp.error();
    // A status other than 0 means that Do filled in the redirect answer it stopped at. Only
    // verification redirects hand it on to the caller; other stopped redirects fall through and
    // become send failures without a Response.
    if (stopped.status != 0) {
      if (const Error* redirected = FindVerificationRedirect(err)) {
        stopped.body.clear();
        out.Response = std::move(stopped);
        out.Err = *redirected;
        return out;
      }
    }
    // For a request to a challenge or checkpoint path the wrapping is dropped altogether; for
    // other URLs it is kept with its values blanked.
    Error cause = accountVerificationPath(PathOf(url)).any() ? WithoutFacilityWrap(err) : RedactFacilityWrap(err);
    UpdateProxy("http request error: " + cause.Text());
    out.Err = Join(ErrSendFailed, cause);
    return out;
  }

  out.Body = std::move(resp->body);
  // Body and read error are taken out before the response is moved into the result. The reset is
  // needed because a moved-from optional still counts as holding a value.
  std::optional<Error> read_err = std::move(resp->body_error);
  resp->body_error.reset();
  int status = resp->status;
  out.Response = std::move(*resp);
  // The order decides which error is reported: 429 wins over a broken body, and a broken body wins
  // over other error statuses. Only the read error clears the body; the status errors keep it for
  // the caller.
  if (status == 429) {
    out.Err = ErrRateLimited;
  } else if (read_err) {
    out.Body.clear();
    out.Err = Join(ErrReadBodyFailed, *read_err);
  } else if (status >= 400) {
    out.Err = WrapText(ErrUnexpectedStatus, "", " " + std::to_string(status));
  }
  return out;
}

RequestResult HTTPClient::MakeRequestOnce(const platform::Context& ctx, std::string_view url,
                                          std::string_view method, platform::http::Headers headers,
                                          std::string body, std::string_view content_type, size_t body_limit) {
  // The client is fetched for each attempt, not once for the whole retry loop, and the local holds
  // it until the attempt is over.
  auto client = HTTP();
  return requestOnce(*client, ctx, url, method, std::move(headers), std::move(body), content_type, body_limit);
}

RequestResult HTTPClient::MakeRequest(const platform::Context& ctx, std::string_view url, std::string_view method,
                                      platform::http::Headers headers, std::string body,
                                      std::string_view content_type, size_t body_limit) {
  return makeRequest(ctx, url, method, std::move(headers), std::move(body), content_type, nullptr, body_limit);
}

RequestResult HTTPClient::makeRequest(const platform::Context& ctx, std::string_view url, std::string_view method,
                                      platform::http::Headers headers, std::string body,
                                      std::string_view content_type, const LogFieldsHook& hook,
                                      size_t body_limit) {
  const std::string logged_url = RedactURL(url);
  int attempts = 0;
  while (true) {
    auto start = clock_->Now();
    // Headers and body are copied, not moved, because a later attempt has to send them again.
    RequestResult r = MakeRequestOnce(ctx, url, method, headers, body, content_type, body_limit);
    // The duration is taken when the lambda is called, so it covers this attempt and not the
    // backoff after it. Fields from the hook come first.
    auto fields = [&](std::vector<log::Field> extra) {
      std::vector<log::Field> f;
      if (hook) hook(f);
      f.push_back(log::Str("url", logged_url));
      f.push_back(log::Str("method", method));
      f.push_back(log::Dbl("duration", Millis(clock_->Now() - start)));
      for (auto& e : extra) f.push_back(std::move(e));
      return f;
    };
    if (r.ok()) {
      log.LogFields(log::Level::kDebug, "Request successful", fields({log::Int("status_code", r.Status())}));
      return r;
    }
    ++attempts;
    // The count is tested before the kind of failure, so even a permanent error on the last
    // attempt comes back under ErrMaxRetries.
    if (attempts > kMaxRetries) {
      log.LogFields(log::Level::kError, "Request failed, giving up", fields({RedactedErr(*r.Err)}));
      r.Err = Join(ErrMaxRetries, *r.Err);
      return r;
    }
    // What is left to retry is a 5xx answer or a failure without a response. A 200 whose body
    // broke off is not retried, as its status is below 500. If the context has ended here, the
    // caller gets the attempt's own error, not the context's.
    if (IsPermanentRequestError(*r.Err) || (r.Response && r.Response->status < 500) || ctx.Done() ||
        isClientHTTP(r)) {
      log.LogFields(log::Level::kError, "Request failed, cannot be retried", fields({RedactedErr(*r.Err)}));
      return r;
    }
    // The wait grows in equal steps: one kRetryStep after the first failure, two after the second.
    auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryStep * attempts);
    log.LogFields(log::Level::kError, "Request failed, retrying",
                  fields({RedactedErr(*r.Err), log::Dbl("backoff", Millis(backoff))}));
    // When the wait is cut short, the context's error replaces that of the attempt and the body is
    // dropped, but Response still holds the last answer.
    if (auto st = clock_->Sleep(ctx, backoff); !st) {
      r.Body.clear();
      r.Err = st.error();
      return r;
    }
  }
}

platform::Result<std::string> HTTPClient::fetchPageData(const platform::Context& ctx, std::string_view url) {
  RequestResult r = MakeRequest(ctx, url, "GET", BuildHeaders(true, true), "", "");
  if (r.Response) {
    // Cookies are taken over before the result is checked, so an error page that rotates a cookie
    // still updates the store. Without a response there is nothing to read, and the store itself
    // may be null.
    if (cookies::Cookies* c = GetCookies()) c->UpdateFromResponse(&r.Response->headers.Fields());
  }
  if (!r.ok()) return platform::Fail(*r.Err);
  return std::move(r.Body);
}

}  // namespace parlox::httpclient
