#include "platform/http/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/strings.h"
#include "platform/http/decode.h"
#include "platform/http/h1.h"
#include "platform/http/h2.h"
#include "platform/http/redact.h"
#include "platform/http/transport.h"
#include "platform/http/wire.h"

namespace platform::http {

const Error ErrDialTimeout = Error::Sentinel("i/o timeout");
const Error ErrTLSHandshakeTimeout = Error::Sentinel("TLS handshake timeout");
const Error ErrBodyTooLarge = Error::Sentinel("http: response body too large");
const Error ErrResponseHeaderTimeout = Error::Sentinel("timeout awaiting response headers");
const Error ErrClientTimeout = Error::Sentinel("Client.Timeout exceeded");
const Error ErrUnsupportedScheme = Error::Sentinel("unsupported protocol scheme");

using namespace std::chrono_literals;
using detail::Conn;
using detail::H2Conn;
using detail::SteadyClock;
using detail::TimePoint;
using detail::Waiter;

Status DefaultRedirectPolicy(const Request&, const Response&, const std::vector<Request>& via) {
  if (via.size() >= 10) return Fail("stopped after 10 redirects");
  return Ok();
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// "Get", "Post" ...: how a failed request names its method.
std::string OpName(std::string_view method) {
  std::string op = ToLowerASCII(method.empty() ? "GET" : method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// The URL's query values and credentials stay out of the text, which reaches logs and the app.
Error WrapRequest(const Error& err, std::string_view method, const std::string& url) {
  return Error::Wrap(err, OpName(method) + " " + Quote(RedactURL(url)) + ": %w");
}

bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Whether a header may follow a redirect to `dest`: credentials go only to
// the same host or its sub-domains.
bool KeepOnRedirect(std::string_view name, const URL& initial, const URL& dest) {
  static const char* kSensitive[] = {"authorization", "www-authenticate", "cookie", "cookie2"};
  bool sensitive = false;
  for (const char* s : kSensitive) sensitive = sensitive || EqualFoldASCII(name, s);
  if (!sensitive) return true;
  return dest.host == initial.host || dest.host.ends_with("." + initial.host);
}

}  // namespace

struct Client::Impl {
  Settings settings;
  SSLCtxPtr ssl_ctx;
  std::optional<Error> setup_error;  // the TLS context could not be built (e.g. an unreadable CA file)
  std::chrono::milliseconds dial_timeout, handshake_timeout, idle_timeout;
  size_t max_idle;
  std::atomic<int64_t> dials{0};

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::shared_ptr<H2Conn>>> h2;  // guarded by mu
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;    // guarded by mu
  size_t idle_count = 0;                                            // guarded by mu
  bool stopping = false;                                            // guarded by mu
  std::thread janitor;

  explicit Impl(Settings s) : settings(std::move(s)) {
    dial_timeout = settings.dial_timeout.count() > 0 ? settings.dial_timeout : 30s;
    handshake_timeout = settings.tls_handshake_timeout.count() > 0 ? settings.tls_handshake_timeout : 10s;
    idle_timeout = settings.idle_conn_timeout.count() > 0 ? settings.idle_conn_timeout : 90s;
    max_idle = settings.max_idle_conns > 0 ? static_cast<size_t>(settings.max_idle_conns) : 100;
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (janitor.joinable()) janitor.join();
  }

  // Closes idle HTTP/1.1 connections once their idle time is up.
  void JanitorLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      TimePoint now = SteadyClock::now();
      std::optional<TimePoint> next;
      std::vector<std::unique_ptr<Conn>> expired;
      for (auto it = idle.begin(); it != idle.end();) {
        auto& q = it->second;
        while (!q.empty() && q.front()->idle_since + idle_timeout <= now) {
          expired.push_back(std::move(q.front()));
          q.pop_front();
          --idle_count;
        }
        if (!q.empty() && (!next || q.front()->idle_since + idle_timeout < *next)) {
          next = q.front()->idle_since + idle_timeout;
        }
        it = q.empty() ? idle.erase(it) : std::next(it);
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();
        lock.lock();
        continue;
      }
      if (next) {
        cv.wait_until(lock, *next);
      } else {
        cv.wait(lock);
      }
    }
  }

  void PutIdle(std::unique_ptr<Conn> conn) {
    conn->idle_since = SteadyClock::now();
    std::unique_ptr<Conn> dropped;
    {
      std::lock_guard lock(mu);
      if (stopping || idle_count >= max_idle) {
        dropped = std::move(conn);
      } else {
        idle[conn->Key()].push_back(std::move(conn));
        ++idle_count;
        if (!janitor.joinable()) janitor = std::thread([this] { JanitorLoop(); });
      }
    }
    cv.notify_all();
  }

  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> stale;
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      // The most recently used first: the least likely to have been closed by the server.
      std::unique_ptr<Conn> c = std::move(it->second.back());
      it->second.pop_back();
      --idle_count;
      if (!c->Unusable()) return c;
      stale.push_back(std::move(c));
    }
    return nullptr;
  }

  std::shared_ptr<H2Conn> FindH2(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = h2.find(key);
    if (it == h2.end()) return nullptr;
    auto& list = it->second;
    std::erase_if(list, [](const std::shared_ptr<H2Conn>& c) { return !c->Usable(); });
    if (list.empty()) {
      h2.erase(it);
      return nullptr;
    }
    return list.front();
  }

  void AddH2(const std::shared_ptr<H2Conn>& c) {
    std::lock_guard lock(mu);
    h2[c->Key()].push_back(c);
  }

  void DropH2(const std::shared_ptr<H2Conn>& c) {
    std::lock_guard lock(mu);
    auto it = h2.find(c->Key());
    if (it != h2.end()) std::erase(it->second, c);
  }

  // A new connection to `url`: TCP, the proxy tunnel, and TLS for https.
  Result<std::unique_ptr<Conn>> Dial(const URL& url, const std::optional<URL>& proxy, const std::string& key,
                                     const Waiter& w) {
    ++dials;
    bool https = url.scheme == "https";
    auto fd = detail::DialSocket(url, proxy, https, w, dial_timeout);
    if (!fd) return Fail(fd.error());
    auto conn = std::make_unique<Conn>(*fd, key);
    if (https) {
      Waiter hw = w.With(SteadyClock::now() + handshake_timeout, ErrTLSHandshakeTimeout);
      if (auto st = conn->StartTLS(ssl_ctx.get(), url.host, hw); !st) return Fail(st.error());
    }
    return conn;
  }

  Result<Response> RoundTrip(const Context& ctx, const std::function<Error()>& ctx_error, const Waiter& w,
                             const Request& req, const URL& url) {
    if (url.scheme != "http" && url.scheme != "https") {
      return Fail(Error::Wrap(ErrUnsupportedScheme, "%w " + Quote(url.scheme)));
    }
    if (url.host.empty()) return Fail("http: no Host in request URL");
    auto proxy = detail::ProxyFor(settings, url);
    if (!proxy) return Fail(proxy.error());
    bool https = url.scheme == "https";
    std::string key = url.scheme + "://" + url.HostPort() + (*proxy ? "|" + (*proxy)->HostPort() : "");
    bool absolute_target = !https && proxy->has_value();
    std::string unused;
    if (auto fields = detail::WireHeaders(req, url, false, &unused); !fields) return Fail(fields.error());

    for (int attempt = 0; attempt < 3; ++attempt) {
      if (ctx.Done()) return Fail(ctx_error());
      if (https && !settings.force_http1) {
        if (auto c = FindH2(key)) {
          auto r = RoundTripH2(c, ctx, ctx_error, req, url);
          if (r.retryable) {
            DropH2(c);
            continue;
          }
          return std::move(r.response);
        }
      }
      if (auto conn = TakeIdle(key)) {
        auto r = RoundTripH1(std::move(conn), w, req, url, absolute_target);
        // A kept-alive connection may have been closed by the server meanwhile;
        // only requests that are safe to send twice go again.
        if (r.retryable && Idempotent(req.method)) continue;
        return std::move(r.response);
      }
      auto conn = Dial(url, *proxy, key, w);
      if (!conn) return Fail(conn.error());
      if ((*conn)->ALPN() == "h2") {
        auto c = H2Conn::Start(std::move(*conn), idle_timeout);
        if (!c) return Fail(c.error());
        AddH2(*c);
        auto r = RoundTripH2(*c, ctx, ctx_error, req, url);
        if (r.retryable) {
          DropH2(*c);
          continue;
        }
        return std::move(r.response);
      }
      return std::move(RoundTripH1(std::move(*conn), w, req, url, absolute_target).response);
    }
    return Fail("http: connection closed before the request was taken");
  }

  H2Conn::Outcome RoundTripH2(const std::shared_ptr<H2Conn>& c, const Context& ctx,
                              const std::function<Error()>& ctx_error, const Request& req, const URL& url) {
    std::string authority;
    auto fields = detail::WireHeaders(req, url, true, &authority);
    if (!fields) return H2Conn::Outcome{Fail(fields.error()), false};
    return c->RoundTrip(ctx, ctx_error, req, url, authority, *fields, settings.response_header_timeout);
  }

  struct H1Result {
    Result<Response> response = Fail("not sent");
    bool retryable = false;
  };

  H1Result RoundTripH1(std::unique_ptr<Conn> conn, const Waiter& w, const Request& req, const URL& url,
                       bool absolute_target) {
    std::string authority;
    Request wire_req = req;
    if (absolute_target) {
      auto proxy = detail::ProxyFor(settings, url);
      if (proxy && *proxy) {
        if (std::string auth = detail::ProxyAuthorization(**proxy); !auth.empty()) {
          wire_req.headers.Set("Proxy-Authorization", auth);
        }
      }
    }
    auto fields = detail::WireHeaders(wire_req, url, false, &authority);
    if (!fields) return {Fail(fields.error()), false};
    auto r = detail::H1RoundTrip(*conn, req, url, *fields, absolute_target, w, settings.response_header_timeout);
    if (r.reusable) PutIdle(std::move(conn));
    return {std::move(r.response), r.retryable};
  }
};

Client::Client(Settings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {
  auto ctx = NewChromeSSLContext(impl_->settings.tls,
                                 impl_->settings.force_http1 ? ALPNHTTP1Only() : ALPNDefault());
  if (ctx) {
    impl_->ssl_ctx = std::move(*ctx);
  } else {
    impl_->setup_error = ctx.error();
  }
}

Client::~Client() = default;

const Settings& Client::GetSettings() const { return impl_->settings; }

int64_t Client::Dials() const { return impl_->dials.load(); }

void Client::CloseIdleConnections() {
  std::vector<std::unique_ptr<Conn>> h1;
  std::vector<std::shared_ptr<H2Conn>> h2;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [key, q] : impl_->idle) {
      for (auto& c : q) h1.push_back(std::move(c));
    }
    impl_->idle.clear();
    impl_->idle_count = 0;
    for (auto& [key, list] : impl_->h2) {
      std::erase_if(list, [&](const std::shared_ptr<H2Conn>& c) {
        if (!c->CloseIfIdle()) return false;
        h2.push_back(c);
        return true;
      });
    }
  }
  // Connections close (and HTTP/2 threads end) here, outside the lock.
}

Result<Response> Client::Do(const Context& parent, const Request& request, Response* stopped_redirect) {
  Impl& impl = *impl_;
  if (impl.setup_error) return Fail(WrapRequest(*impl.setup_error, request.method, request.url));
  Context ctx = impl.settings.timeout.count() > 0 ? WithTimeout(parent, impl.settings.timeout) : parent;
  auto ctx_error = [parent]() -> Error {
    if (parent.Done()) return parent.Err();
    return ErrClientTimeout;
  };
  detail::Canceler canceler(ctx);
  Waiter w;
  w.cancel_fd = canceler.Fd();
  w.cancel_error = ctx_error;

  Request current = request;
  std::vector<Request> via;
  std::optional<URL> initial;
  for (;;) {
    auto url = URL::Parse(current.url);
    if (!url) return Fail(WrapRequest(url.error(), request.method, current.url));
    if (!initial) initial = *url;
    auto resp = impl.RoundTrip(ctx, ctx_error, w, current, *url);
    if (!resp) return Fail(WrapRequest(resp.error(), request.method, current.url));
    resp->url = current.url;

    int status = resp->status;
    std::string location = resp->headers.Get("Location");
    bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                    !location.empty();
    if (!redirect) {
      if (!resp->body_error) {
        auto decoded = detail::DecodeContent(resp->headers.Get("Content-Encoding"), resp->body, current.body_limit);
        if (!decoded) {
          resp->body_error = decoded.error();
        } else if (*decoded) {
          resp->headers.Del("Content-Encoding");
          resp->headers.Del("Content-Length");
          resp->uncompressed = true;
        }
      }
      return resp;
    }

    auto next_url = url->Resolve(location);
    if (!next_url) {
      return Fail(WrapRequest(Error::Wrap(next_url.error(), "failed to parse Location header: %w"), request.method,
                              current.url));
    }
    Request next;
    bool keep_body = status == 307 || status == 308;
    next.method = current.method;
    if (!keep_body && current.method != "GET" && current.method != "HEAD") next.method = "GET";
    next_url->fragment = next_url->fragment.empty() ? url->fragment : next_url->fragment;
    next.url = next_url->String();
    for (const auto& [name, value] : current.headers) {
      if (!keep_body && (EqualFoldASCII(name, "content-type") || EqualFoldASCII(name, "content-length"))) continue;
      if (EqualFoldASCII(name, "host") && next_url->Authority() != url->Authority()) continue;
      if (!KeepOnRedirect(name, *initial, *next_url)) continue;
      next.headers.Add(name, value);
    }
    if (keep_body) next.body = current.body;
    next.body_limit = current.body_limit;
    via.push_back(std::move(current));

    const RedirectPolicy& policy = impl.settings.check_redirect;
    Status allowed = policy ? policy(next, *resp, via) : DefaultRedirectPolicy(next, *resp, via);
    if (!allowed) {
      if (stopped_redirect) *stopped_redirect = std::move(*resp);
      return Fail(WrapRequest(allowed.error(), request.method, next.url));
    }
    current = std::move(next);
  }
}

Result<Socket> DialTCP(const Context& ctx, const URL& url, const Settings& settings) {
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return Fail(Error::Wrap(ErrUnsupportedScheme, "%w " + Quote(url.scheme)));
  }
  URL target = url;
  if (target.scheme == "ws") target.scheme = "http";
  if (target.scheme == "wss") target.scheme = "https";
  auto proxy = detail::ProxyFor(settings, target);
  if (!proxy) return Fail(proxy.error());
  detail::Canceler canceler(ctx);
  Waiter w;
  w.cancel_fd = canceler.Fd();
  w.cancel_error = [ctx] { return ctx.Err(); };
  auto timeout = settings.dial_timeout.count() > 0 ? settings.dial_timeout : std::chrono::milliseconds(30s);
  // Through a proxy, both ws and wss tunnel with CONNECT.
  auto fd = detail::DialSocket(target, *proxy, true, w, timeout);
  if (!fd) return Fail(fd.error());
  Socket sock(*fd);
  int flags = ::fcntl(*fd, F_GETFL);
  ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return sock;
}

}  // namespace platform::http
