#include "platform/http/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "platform/base/strings.h"
#include "platform/http/transport.h"
#include "platform/http/wire.h"

namespace platform::http {

using detail::Conn;
using detail::SteadyClock;
using detail::Waiter;

namespace {
constexpr size_t kMaxHead = 64 * 1024;
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
}  // namespace

struct BodyStream::Impl {
  Context ctx;  // ends with the caller's context or with Abort
  detail::Canceler canceler{ctx};
  Waiter waiter;
  std::unique_ptr<Conn> conn;
  std::mutex io;        // the connection's TLS state takes one call at a time
  std::mutex write_mu;  // one chunk at a time

  // Reader side only.
  std::string buf;
  size_t pos = 0;
  bool chunked = false;
  int64_t remaining = -1;  // Content-Length left; -1: until the connection closes
  uint64_t chunk_left = 0;
  bool chunk_crlf = false;  // the CRLF after a chunk's data is still to come
  bool done = false;

  explicit Impl(const Context& parent) : ctx(WithCancel(parent)) {
    waiter.cancel_fd = canceler.Fd();
    waiter.cancel_error = [c = ctx] { return c.Err(); };
  }

  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      short want = 0;
      Result<size_t> n = 0;
      {
        std::lock_guard lock(io);
        n = conn->TryWrite(data.data(), data.size(), &want);
      }
      if (!n) return Fail(n.error());
      data.remove_prefix(*n);
      if (*n == 0) {
        if (auto st = detail::WaitFd(conn->Fd(), want ? want : POLLOUT, waiter); !st) return st;
      }
    }
    return Ok();
  }

  // Appends what arrives next to the buffer; 0 at the end of the stream.
  Result<size_t> Fill() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    char tmp[16384];
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err());
      short want = 0;
      Result<size_t> n = 0;
      {
        std::lock_guard lock(io);
        n = conn->TryRead(tmp, sizeof tmp, &want);
      }
      if (!n) return n;
      if (*n > 0) {
        buf.append(tmp, *n);
        return n;
      }
      if (want == 0) return 0;
      if (auto st = detail::WaitFd(conn->Fd(), want, waiter); !st) return Fail(st.error());
    }
  }

  Result<std::string> ReadLine() {
    for (;;) {
      size_t end = buf.find("\r\n", pos);
      if (end != std::string::npos) {
        std::string line = buf.substr(pos, end - pos);
        pos = end + 2;
        return line;
      }
      if (buf.size() - pos > kMaxHead) return Fail("http: line too long");
      auto n = Fill();
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(ErrUnexpectedEOF);
    }
  }
};

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::~BodyStream() = default;

Result<std::unique_ptr<BodyStream>> BodyStream::Start(const Context& ctx, const Settings& settings,
                                                      const Request& request) {
  auto url = URL::Parse(request.url);
  if (!url) return Fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail(Error::Wrap(ErrUnsupportedScheme, "%w " + Quote(url->scheme)));
  }
  if (url->host.empty()) return Fail("http: no Host in request URL");
  auto proxy = detail::ProxyFor(settings, *url);
  if (!proxy) return Fail(proxy.error());
  bool https = url->scheme == "https";

  auto impl = std::make_unique<Impl>(ctx);
  auto dial_timeout = settings.dial_timeout.count() > 0 ? settings.dial_timeout : std::chrono::seconds(30);
  auto fd = detail::DialSocket(*url, *proxy, true, impl->waiter, dial_timeout);
  if (!fd) return Fail(fd.error());
  impl->conn = std::make_unique<Conn>(*fd, url->HostPort());
  if (https) {
    auto ssl_ctx = NewChromeSSLContext(settings.tls, ALPNHTTP1Only());
    if (!ssl_ctx) return Fail(ssl_ctx.error());
    auto hs_timeout =
        settings.tls_handshake_timeout.count() > 0 ? settings.tls_handshake_timeout : std::chrono::seconds(10);
    Waiter hw = impl->waiter.With(SteadyClock::now() + hs_timeout, ErrTLSHandshakeTimeout);
    if (auto st = impl->conn->StartTLS(ssl_ctx->get(), url->host, hw); !st) return Fail(st.error());
  }
  int flags = ::fcntl(impl->conn->Fd(), F_GETFL);
  ::fcntl(impl->conn->Fd(), F_SETFL, flags | O_NONBLOCK);

  std::string unused;
  auto fields = detail::WireHeaders(request, *url, false, &unused);
  if (!fields) return Fail(fields.error());
  std::string head = request.method + " " + url->RequestURI() + " HTTP/1.1\r\n";
  for (const auto& [name, value] : *fields) {
    // The body is chunked, and an encoded response would not stream.
    if (EqualFoldASCII(name, "Content-Length")) continue;
    if (EqualFoldASCII(name, "Accept-Encoding") && !request.headers.Has("Accept-Encoding")) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (auto st = impl->WriteAll(head); !st) return Fail(st.error());
  return std::unique_ptr<BodyStream>(new BodyStream(std::move(impl)));
}

Status BodyStream::Write(std::string_view data) {
  if (data.empty()) return Ok();  // an empty chunk would end the body
  char size[20];
  auto r = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string chunk(size, r.ptr);
  chunk += "\r\n";
  chunk += data;
  chunk += "\r\n";
  std::lock_guard lock(impl_->write_mu);
  if (impl_->ctx.Done()) return Fail(impl_->ctx.Err());
  return impl_->WriteAll(chunk);
}

Result<Response> BodyStream::ReadHead() {
  Impl& m = *impl_;
  for (;;) {
    auto status_line = m.ReadLine();
    if (!status_line) return Fail(status_line.error());
    Response resp;
    // "HTTP/1.1 200 OK"
    auto parts = Split(*status_line, " ");
    if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) {
      return Fail("http: malformed status line " + Quote(*status_line));
    }
    resp.proto = parts[0];
    auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), resp.status);
    if (ec != std::errc() || parts[1].size() != 3) return Fail("http: malformed status line " + Quote(*status_line));
    size_t head_size = status_line->size();
    for (;;) {
      auto line = m.ReadLine();
      if (!line) return Fail(line.error());
      if (line->empty()) break;
      head_size += line->size();
      if (head_size > kMaxHead) return Fail("http: response head too large");
      size_t colon = line->find(':');
      if (colon == std::string::npos) return Fail("http: malformed header line " + Quote(*line));
      resp.headers.Add(line->substr(0, colon), TrimSpace(std::string_view(*line).substr(colon + 1)));
    }
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;  // interim answers
    m.chunked = ToLowerASCII(resp.headers.Get("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (!m.chunked && resp.headers.Has("Content-Length")) {
      std::string cl = TrimSpace(resp.headers.Get("Content-Length"));
      auto [q, ec2] = std::from_chars(cl.data(), cl.data() + cl.size(), m.remaining);
      if (ec2 != std::errc() || q != cl.data() + cl.size() || m.remaining < 0) {
        return Fail("http: bad Content-Length " + Quote(cl));
      }
    }
    m.done = m.remaining == 0;
    return resp;
  }
}

Result<size_t> BodyStream::Read(char* dst, size_t n) {
  Impl& m = *impl_;
  if (m.done || n == 0) return 0;
  if (m.chunked && m.chunk_left == 0) {
    if (m.chunk_crlf) {
      auto end = m.ReadLine();
      if (!end) return Fail(end.error());
      if (!end->empty()) return Fail("http: malformed chunked encoding");
      m.chunk_crlf = false;
    }
    auto line = m.ReadLine();
    if (!line) return Fail(line.error());
    std::string_view size = *line;
    size = size.substr(0, size.find(';'));
    std::string trimmed = TrimSpace(size);
    auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), m.chunk_left, 16);
    if (ec != std::errc() || p != trimmed.data() + trimmed.size() || trimmed.empty()) {
      return Fail("http: malformed chunked encoding");
    }
    if (m.chunk_left == 0) {
      for (;;) {  // trailer fields up to the empty line
        auto t = m.ReadLine();
        if (!t) return Fail(t.error());
        if (t->empty()) break;
      }
      m.done = true;
      return 0;
    }
    m.chunk_crlf = true;
  }
  if (m.pos == m.buf.size()) {
    auto got = m.Fill();
    if (!got) return got;
    if (*got == 0) {
      if (m.chunked || m.remaining > 0) return Fail(ErrUnexpectedEOF);
      m.done = true;
      return 0;
    }
  }
  size_t take = std::min(n, m.buf.size() - m.pos);
  if (m.chunked) take = std::min<uint64_t>(take, m.chunk_left);
  if (m.remaining >= 0) take = std::min<uint64_t>(take, static_cast<uint64_t>(m.remaining));
  std::memcpy(dst, m.buf.data() + m.pos, take);
  m.pos += take;
  if (m.chunked) m.chunk_left -= take;
  if (m.remaining >= 0) {
    m.remaining -= static_cast<int64_t>(take);
    if (m.remaining == 0) m.done = true;
  }
  return take;
}

void BodyStream::Abort() {
  impl_->ctx.Cancel();
  // The peer sees the connection end now; the descriptor stays open (and
  // valid for threads still polling it) until the stream is destroyed.
  ::shutdown(impl_->conn->Fd(), SHUT_RDWR);
}

}  // namespace platform::http
