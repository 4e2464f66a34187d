#include "platform/http/h2.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::http::detail {

// Chrome's HTTP/2 connection parameters.
namespace {
constexpr nghttp2_settings_entry kChromeSettings[] = {
    {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536},     {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 6291456},
    {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 262144},
};
constexpr int32_t kChromeWindowIncrement = 15663105;
// Exclusive dependency on stream 0 with weight 256 (255 on the wire).
constexpr int32_t kChromeWeight = 256;
}  // namespace

struct H2Stream {
  int32_t id = 0;
  std::string request_body;
  size_t body_offset = 0;
  int status = 0;
  Headers headers;
  std::string body;
  size_t body_limit = 0;   // 0: none
  bool too_large = false;  // the body passed body_limit; the stream was reset
  bool headers_sent = false;  // the HEADERS frame left
  bool written = false;       // the whole request left
  TimePoint written_at{};
  bool headers_done = false;  // the final response headers arrived
  bool closed = false;
  uint32_t error_code = 0;
  std::optional<Error> failure;  // the connection failed
  std::condition_variable cv;
};

struct H2Callbacks {
  static H2Conn* Self(void* p) { return static_cast<H2Conn*>(p); }

  static H2Stream* Find(H2Conn* c, int32_t id) {
    auto it = c->streams_.find(id);
    return it == c->streams_.end() ? nullptr : it->second.get();
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Stream* s = Find(Self(user), frame->hd.stream_id);
    if (!s || frame->hd.type != NGHTTP2_HEADERS || s->headers_done) return 0;  // trailers are dropped
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s->status = std::atoi(v.c_str());
    } else if (!n.starts_with(":")) {
      s->headers.Add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn* c = Self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c->dead_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = Find(c, frame->hd.stream_id);
    if (!s || s->headers_done) return 0;
    if (s->status >= 100 && s->status < 200 && s->status != 101) {
      // An interim response: wait for the final one.
      s->status = 0;
      s->headers = Headers();
      return 0;
    }
    if (s->status > 0) {
      s->headers_done = true;
      s->cv.notify_all();
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Stream* s = Find(Self(user), id);
    if (!s || s->too_large) return 0;
    s->body.append(reinterpret_cast<const char*>(data), len);
    if (s->body_limit > 0 && s->body.size() > s->body_limit) {
      // Stop the transfer; the stream closes once the reset has left.
      s->body.resize(s->body_limit);
      s->too_large = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    H2Conn* c = Self(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    it->second->closed = true;
    it->second->error_code = error_code;
    it->second->cv.notify_all();
    c->streams_.erase(it);
    c->last_active_ = SteadyClock::now();
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Stream* s = Find(Self(user), frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) s->headers_sent = true;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->written = true;
      s->written_at = SteadyClock::now();
      s->cv.notify_all();
    }
    return 0;
  }

  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user) {
    H2Conn* c = Self(user);
    auto it = c->streams_.find(frame->hd.stream_id);
    if (frame->hd.type != NGHTTP2_HEADERS || it == c->streams_.end()) return 0;
    it->second->closed = true;
    it->second->error_code = NGHTTP2_REFUSED_STREAM;
    it->second->failure = Error(std::string("http2: request not sent: ") + nghttp2_strerror(lib_error));
    it->second->cv.notify_all();
    c->streams_.erase(it);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    H2Stream* s = Find(Self(user), id);
    if (!s) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = std::min(length, s->request_body.size() - s->body_offset);
    std::memcpy(buf, s->request_body.data() + s->body_offset, n);
    s->body_offset += n;
    if (s->body_offset == s->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

void NoPrioritiesSettingFilter::Apply(uint8_t* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (payload_left_ == 0) {
      header_[header_len_++] = data[i++];
      if (header_len_ == sizeof header_) {
        payload_left_ = (size_t{header_[0]} << 16) | (size_t{header_[1]} << 8) | header_[2];
        settings_ = header_[3] == NGHTTP2_SETTINGS && (header_[4] & NGHTTP2_FLAG_ACK) == 0;
        entry_pos_ = 0;
        header_len_ = 0;
      }
      continue;
    }
    const size_t take = std::min(payload_left_, n - i);
    if (settings_) {
      for (size_t k = 0; k < take; ++k) {
        uint8_t& b = data[i + k];
        if (entry_pos_ == 0) {
          entry_id_ = static_cast<uint16_t>(b << 8);
        } else if (entry_pos_ == 1) {
          entry_id_ = static_cast<uint16_t>(entry_id_ | b);
        } else if (entry_id_ == NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES) {
          b = 0;
        }
        entry_pos_ = (entry_pos_ + 1) % 6;
      }
    }
    i += take;
    payload_left_ -= take;
  }
}

H2Conn::H2Conn(std::unique_ptr<Conn> conn, std::chrono::milliseconds idle_timeout)
    : conn_(std::move(conn)), key_(conn_->Key()), idle_timeout_(idle_timeout) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Result<std::shared_ptr<H2Conn>> H2Conn::Start(std::unique_ptr<Conn> conn, std::chrono::milliseconds idle_timeout) {
  std::shared_ptr<H2Conn> c(new H2Conn(std::move(conn), idle_timeout));
  if (c->wake_fd_ < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &H2Callbacks::OnFrameNotSend);
  int rv = nghttp2_session_client_new(&c->session_, cbs, c.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail(std::string("http2: ") + nghttp2_strerror(rv));
  rv = nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, kChromeSettings, std::size(kChromeSettings));
  if (rv == 0) rv = nghttp2_submit_window_update(c->session_, NGHTTP2_FLAG_NONE, 0, kChromeWindowIncrement);
  if (rv != 0) return Fail(std::string("http2: ") + nghttp2_strerror(rv));
  c->last_active_ = SteadyClock::now();
  c->thread_ = std::thread([raw = c.get()] { raw->Run(); });
  return c;
}

H2Conn::~H2Conn() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  if (session_) nghttp2_session_del(session_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void H2Conn::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool H2Conn::Usable() {
  std::lock_guard lock(mu_);
  return !dead_ && !closing_ && nghttp2_session_check_request_allowed(session_) != 0;
}

bool H2Conn::CloseIfIdle() {
  {
    std::lock_guard lock(mu_);
    if (!streams_.empty()) return false;
    dead_ = true;
    closing_ = true;
  }
  Wake();
  return true;
}

void H2Conn::FailAll(const Error& err) {
  dead_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->failure = err;
    s->cv.notify_all();
  }
  streams_.clear();
}

void H2Conn::Run() {
  std::string out;
  size_t off = 0;
  char buf[65536];
  Error why("http2: connection closed");
  for (;;) {
    bool idle = false;
    TimePoint idle_deadline{};
    {
      std::lock_guard lock(mu_);
      if (closing_) break;
      while (out.size() - off < sizeof buf) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          why = Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
          closing_ = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (closing_) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && off == out.size()) {
        why = Error("http2: connection closed after GOAWAY");
        break;
      }
      idle = streams_.empty();
      idle_deadline = last_active_ + idle_timeout_;
    }

    short write_wants = 0;
    bool failed = false;
    while (off < out.size()) {
      auto r = conn_->TryWrite(out.data() + off, out.size() - off, &write_wants);
      if (!r) {
        why = Error::Wrap(r.error(), "http2: %w");
        failed = true;
        break;
      }
      if (*r == 0) break;
      off += *r;
    }
    if (failed) break;
    if (off == out.size()) {
      out.clear();
      off = 0;
    }

    int timeout = -1;
    if (idle) {
      auto left = idle_deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        std::lock_guard lock(mu_);
        if (streams_.empty()) {
          why = Error("http2: idle connection closed");
          break;
        }
        continue;
      }
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{conn_->Fd(), static_cast<short>(POLLIN | write_wants), 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      why = Error(std::string("http2: poll: ") + std::strerror(errno));
      break;
    }
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    bool ended = false;
    for (;;) {
      short want = 0;
      auto r = conn_->TryRead(buf, sizeof buf, &want);
      if (!r) {
        why = Error::Wrap(r.error(), "http2: %w");
        ended = true;
        break;
      }
      if (*r == 0) {
        if (want == 0) {
          why = Error("http2: server closed the connection");
          ended = true;
        }
        break;
      }
      std::lock_guard lock(mu_);
      no_priorities_filter_.Apply(reinterpret_cast<uint8_t*>(buf), *r);
      ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), *r);
      if (rv < 0) {
        why = Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
        ended = true;
        break;
      }
    }
    if (ended) break;
  }
  {
    std::lock_guard lock(mu_);
    FailAll(why);
  }
  conn_.reset();  // closes the socket now rather than when the pool lets go
}

H2Conn::Outcome H2Conn::RoundTrip(const Context& ctx, const std::function<Error()>& ctx_error, const Request& req,
                                  const URL& url, const std::string& authority, const Fields& fields,
                                  std::chrono::milliseconds response_header_timeout) {
  Outcome out;
  auto st = std::make_shared<H2Stream>();
  st->request_body = req.body;
  st->body_limit = req.body_limit;

  // Chrome's pseudo-header order, then the regular headers in Chrome's order.
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back(":method", req.method);
  all.emplace_back(":authority", authority);
  all.emplace_back(":scheme", url.scheme);
  all.emplace_back(":path", url.RequestURI());
  all.insert(all.end(), fields.begin(), fields.end());
  std::vector<nghttp2_nv> nva;
  nva.reserve(all.size());
  for (auto& [n, v] : all) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_priority_spec pri;
  nghttp2_priority_spec_init(&pri, 0, kChromeWeight, 1);
  nghttp2_data_provider prd{};
  prd.read_callback = &H2Callbacks::ReadBody;

  std::weak_ptr<H2Conn> weak = weak_from_this();
  Context::Subscription sub(ctx, [weak, st] {
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->mu_);
      st->cv.notify_all();
    }
  });

  std::unique_lock lock(mu_);
  if (dead_ || closing_ || nghttp2_session_check_request_allowed(session_) == 0) {
    out.response = Fail("http2: connection is closing");
    out.retryable = true;
    return out;
  }
  int32_t id = nghttp2_submit_request(session_, &pri, nva.data(), nva.size(), req.body.empty() ? nullptr : &prd,
                                      nullptr);
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) dead_ = true;
    out.response = Fail(std::string("http2: ") + nghttp2_strerror(id));
    out.retryable = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    return out;
  }
  st->id = id;
  streams_[id] = st;
  last_active_ = SteadyClock::now();
  lock.unlock();
  Wake();
  lock.lock();

  auto abandon = [&] {
    if (!st->closed && !dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      lock.unlock();
      Wake();
      lock.lock();
    }
  };
  std::optional<Error> early;
  while (!st->closed) {
    if (ctx.Done()) {
      early = ctx_error();
      break;
    }
    if (!st->headers_done && st->written && response_header_timeout.count() > 0) {
      TimePoint limit = st->written_at + response_header_timeout;
      if (SteadyClock::now() >= limit) {
        early = ErrResponseHeaderTimeout;
        break;
      }
      st->cv.wait_until(lock, limit);
    } else {
      st->cv.wait(lock);
    }
  }
  if (early) abandon();

  Response resp;
  resp.proto = "HTTP/2.0";
  resp.status = st->status;
  resp.headers = st->headers;
  resp.body = st->body;
  if (!st->headers_done) {
    if (early) {
      out.response = Fail(*early);
    } else if (st->failure) {
      out.response = Fail(*st->failure);
      out.retryable = !st->headers_sent || st->error_code == NGHTTP2_REFUSED_STREAM;
    } else if (st->error_code != NGHTTP2_NO_ERROR) {
      out.response =
          Fail(std::string("http2: stream error: ") + nghttp2_http2_strerror(st->error_code));
      out.retryable = st->error_code == NGHTTP2_REFUSED_STREAM;
    } else {
      out.response = Fail("http2: stream closed without a response");
    }
    return out;
  }
  if (early) {
    resp.body_error = *early;
  } else if (st->too_large) {
    resp.body_error = ErrBodyTooLarge;
  } else if (st->failure) {
    resp.body_error = *st->failure;
  } else if (st->error_code != NGHTTP2_NO_ERROR) {
    resp.body_error = Error(std::string("http2: stream error: ") + nghttp2_http2_strerror(st->error_code));
  }
  out.response = std::move(resp);
  return out;
}

}  // namespace platform::http::detail
