#include "platform/http/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/base/strings.h"
#include "platform/crypto/crypto.h"

namespace platform::http::detail {

// ---- cancellation and waiting ----

struct Canceler::Shared {
  int fd = -1;
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

Canceler::Canceler(const Context& ctx) : shared_(std::make_shared<Shared>()) {
  shared_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The callback keeps the descriptor alive: it may still run while this object goes away.
  sub_ = Context::Subscription(ctx, [s = shared_] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s->fd, &one, sizeof one);
  });
}

Canceler::~Canceler() = default;

int Canceler::Fd() const { return shared_->fd; }

Waiter Waiter::With(TimePoint when, Error err) const {
  Waiter w = *this;
  if (!w.deadline || when < *w.deadline) {
    w.deadline = when;
    w.deadline_error = std::move(err);
  }
  return w;
}

Status WaitFd(int fd, short events, const Waiter& w) {
  for (;;) {
    int timeout = -1;
    if (w.deadline) {
      auto left = *w.deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return Fail(w.deadline_error);
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd, events, 0}, {w.cancel_fd, POLLIN, 0}};
    int n = ::poll(fds, w.cancel_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (w.cancel_fd >= 0 && (fds[1].revents & POLLIN)) {
      return Fail(w.cancel_error ? w.cancel_error() : Error("canceled"));
    }
    if (fds[0].revents) return Ok();
  }
}

// ---- connections ----

namespace {

Error TLSIOError(const char* what) {
  std::string text = std::string("tls: ") + what;
  if (std::string errors = platform::crypto::OpenSSLErrors(); !errors.empty()) {
    text += ": " + errors;
  } else if (errno != 0) {
    text += std::string(": ") + std::strerror(errno);
  }
  return Error(std::move(text));
}

Error SysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Status Conn::StartTLS(ssl_ctx_st* ctx, const std::string& host, const Waiter& w) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) return Fail(TLSIOError("cannot create connection"));
  SSL_set_fd(ssl_, fd_);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without close_notify ends the stream like a close_notify.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (auto st = PrepareChromeSSL(ssl_, host); !st) return st;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, w); !st) return st;
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Fail(errno != 0 ? SysError("tls: handshake") : Error("tls: handshake: connection closed by peer"));
    }
    return Fail(HandshakeError(ssl_, "tls: handshake failed"));
  }
  alpn_ = SelectedALPN(ssl_);
  return Ok();
}

Result<size_t> Conn::TryRead(void* buf, size_t n, short* want) {
  *want = 0;
  if (!ssl_) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      *want = POLLIN;
      return 0;
    }
    return Fail(SysError("read"));
  }
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
  int err = SSL_get_error(ssl_, 0);
  switch (err) {
    case SSL_ERROR_WANT_READ: *want = POLLIN; return 0;
    case SSL_ERROR_WANT_WRITE: *want = POLLOUT; return 0;
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0 && errno == 0) return 0;
      [[fallthrough]];
    default: return Fail(TLSIOError("read"));
  }
}

Result<size_t> Conn::TryWrite(const void* buf, size_t n, short* want) {
  *want = 0;
  if (!ssl_) {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      *want = POLLOUT;
      return 0;
    }
    return Fail(SysError("write"));
  }
  ERR_clear_error();
  errno = 0;
  size_t put = 0;
  if (SSL_write_ex(ssl_, buf, n, &put) == 1) return put;
  int err = SSL_get_error(ssl_, 0);
  switch (err) {
    case SSL_ERROR_WANT_READ: *want = POLLIN; return 0;
    case SSL_ERROR_WANT_WRITE: *want = POLLOUT; return 0;
    default: return Fail(TLSIOError("write"));
  }
}

Result<size_t> Conn::Read(void* buf, size_t n, const Waiter& w) {
  for (;;) {
    short want = 0;
    auto r = TryRead(buf, n, &want);
    if (!r || *r > 0 || want == 0) return r;
    if (auto st = WaitFd(fd_, want, w); !st) return Fail(st.error());
  }
}

Status Conn::WriteAll(const void* buf, size_t n, const Waiter& w) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    short want = 0;
    auto r = TryWrite(p, n, &want);
    if (!r) return Fail(r.error());
    if (*r == 0) {
      if (auto st = WaitFd(fd_, want ? want : POLLOUT, w); !st) return st;
      continue;
    }
    p += *r;
    n -= *r;
  }
  return Ok();
}

bool Conn::Unusable() const {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, 0) == 0) return false;
  if (!ssl_) return true;
  // TLS records without application data (session tickets) are fine.
  char c;
  size_t got = 0;
  ERR_clear_error();
  if (SSL_peek_ex(ssl_, &c, 1, &got) == 1) return true;
  int err = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  return err != SSL_ERROR_WANT_READ;
}

// ---- proxies ----

namespace {

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

bool NoProxyMatches(const std::string& no_proxy, const URL& target) {
  for (std::string entry : Split(no_proxy, ",")) {
    entry = ToLowerASCII(TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string port;
    size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!port.empty() && port != std::to_string(target.EffectivePort())) continue;
    if (entry.starts_with("*.")) entry = entry.substr(1);
    if (entry.starts_with(".")) {
      if (target.host.ends_with(entry) || target.host == entry.substr(1)) return true;
    } else if (target.host == entry || target.host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<std::optional<URL>> ProxyFor(const Settings& settings, const URL& target) {
  std::string text = settings.proxy;
  if (text.empty()) {
    if (IsLoopback(target.host)) return std::optional<URL>();
    text = target.scheme == "https" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
    if (text.empty() || NoProxyMatches(Env("NO_PROXY", "no_proxy"), target)) return std::optional<URL>();
    if (text.find("://") == std::string::npos) text = "http://" + text;
  }
  auto u = URL::Parse(text);
  if (!u) return Fail(Error::Wrap(u.error(), "invalid proxy address: %w"));
  if (u->scheme != "http") return Fail("proxy: unsupported proxy scheme " + Quote(u->scheme));
  if (u->host.empty()) return Fail("proxy: missing proxy host");
  return std::optional<URL>(std::move(*u));
}

std::string ProxyAuthorization(const URL& proxy) {
  if (proxy.userinfo.empty()) return "";
  size_t colon = proxy.userinfo.find(':');
  std::string plain = PercentDecode(proxy.userinfo.substr(0, colon)) + ":" +
                      (colon == std::string::npos ? std::string() : PercentDecode(proxy.userinfo.substr(colon + 1)));
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

// ---- dialling ----

namespace {

std::string AddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return "?";
  return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

}  // namespace

Result<int> DialSocket(const URL& target, const std::optional<URL>& proxy, bool tunnel, const Waiter& w,
                       std::chrono::milliseconds dial_timeout) {
  // OpenSSL writes to sockets with write(2): a peer that has gone away must
  // give an error, not a SIGPIPE that ends the process.
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  const URL& peer = proxy ? *proxy : target;
  std::string host = peer.host;
  std::string port = std::to_string(peer.EffectivePort());
  std::string label = peer.HostPort();
  Waiter dw = w.With(SteadyClock::now() + dial_timeout, Error::Wrap(ErrDialTimeout, "dial tcp " + label + ": %w"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail("dial tcp: lookup " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  Error last("dial tcp " + label + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string addr = AddrText(ai->ai_addr, ai->ai_addrlen);
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError(("dial tcp " + addr + ": socket").c_str());
      continue;
    }
    Socket sock(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = SysError(("dial tcp " + addr + ": connect").c_str());
        continue;
      }
      Waiter aw = dw;
      aw.deadline_error = Error::Wrap(ErrDialTimeout, "dial tcp " + addr + ": %w");
      if (auto st = WaitFd(fd, POLLOUT, aw); !st) return Fail(st.error());
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Error("dial tcp " + addr + ": connect: " + std::strerror(err));
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (proxy && tunnel) {
      // The CONNECT exchange borrows the descriptor.
      auto conn = std::make_unique<Conn>(sock.Release(), "");
      Status st = [&]() -> Status {
        std::string authority = target.HostPort();
        std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (std::string auth = ProxyAuthorization(*proxy); !auth.empty()) {
          req += "Proxy-Authorization: " + auth + "\r\n";
        }
        req += "\r\n";
        if (auto s = conn->WriteAll(req.data(), req.size(), dw); !s) return s;
        std::string head;
        char buf[512];
        while (head.find("\r\n\r\n") == std::string::npos) {
          if (head.size() > 16384) return Fail("proxy response header too long");
          auto n = conn->Read(buf, sizeof buf, dw);
          if (!n) return Fail(n.error());
          if (*n == 0) return Fail("proxy closed the connection");
          head.append(buf, *n);
        }
        if (head.find("\r\n\r\n") + 4 != head.size()) return Fail("unexpected data after the proxy's response");
        std::string line = head.substr(0, head.find("\r\n"));
        auto parts = Split(line, " ");
        if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) {
          return Fail("malformed proxy response " + Quote(line));
        }
        if (parts[1] != "200") return Fail(line.substr(parts[0].size() + 1));
        return Ok();
      }();
      if (!st) return Fail(Error::Wrap(st.error(), "proxyconnect tcp: %w"));
      return conn->Release();
    }
    return sock.Release();
  }
  return Fail(last);
}

}  // namespace platform::http::detail
