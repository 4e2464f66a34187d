/*
 * Serves scripted answers over HTTP/1.1 and HTTP/2, with or without TLS, and runs two small
 * proxies that lead to this machine. For a TLS connection the ALPN result picks H2Connection or
 * ServeHTTP1; a plain one goes straight to ServeHTTP1. Both turn what arrives into a
 * RecordedRequest, pass it to State::Answer and write out the CannedResponse that comes back. The
 * test's own calls and the connection callbacks meet in State, whose mutex guards the records and
 * whose condition variable wakes the Wait calls. The proxies parse one request head, note its
 * target, then copy raw bytes.
 */
#include "testkit/http_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "platform/base/strings.h"
#include "testkit/compress.h"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// ---- records and helpers ----

std::string RecordedRequest::Header(std::string_view name) const {
  // The first match in arrival order wins. A missing header and one with an empty value both give
  // "", so use HasHeader to tell them apart.
  for (const auto& [k, v] : headers) {
    if (platform::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

// Order, letter case and repeats stay as received. For HTTP/2 the list includes pseudo-headers
// such as ":method", because OnHeader stores those too.
std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(k);
  return out;
}

CannedResponse Reply(int status, std::string body, Headers headers) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

CannedResponse Redirect(int status, std::string location, Headers headers) {
  CannedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// `body` is the plain text. A name outside the four known ones leaves the bytes as they are but
// still goes into Content-Encoding.
CannedResponse Compressed(std::string_view encoding, std::string_view body) {
  CannedResponse r;
  if (encoding == "gzip") {
    r.body = Gzip(body);
  } else if (encoding == "deflate") {
    r.body = Deflate(body);
  } else if (encoding == "br") {
    r.body = Brotli(body);
  } else if (encoding == "zstd") {
    r.body = Zstd(body);
  } else {
    r.body = std::string(body);
  }
  r.headers.emplace_back("Content-Encoding", std::string(encoding));
  return r;
}

// ---- shared state ----

struct HTTPServer::State {
  HTTPServerOptions options;
  std::function<bool(std::chrono::milliseconds)> pause;  // false when the server stops
  mutable std::mutex mu;
  // One condition variable serves waiters with different predicates (request count, closed
  // connection), hence notify_all at its uses.
  mutable std::condition_variable cv;
  std::deque<CannedResponse> queue;                 // guarded by mu
  Handler handler;                                  // guarded by mu
  std::vector<RecordedRequest> requests;            // guarded by mu
  std::map<int, ConnectionRecord> connections;      // guarded by mu

  // The request is recorded before an answer is chosen, so WaitForRequests can return while the
  // answer is still unsent. A queued answer goes before the handler; with neither, a default
  // CannedResponse is returned.
  CannedResponse Answer(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      cv.notify_all();
      if (!queue.empty()) {
        CannedResponse r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    // Called on a copy and without the lock, so a handler can itself use Enqueue, SetHandler or
    // Requests, which take `mu`.
    if (h) return h(req);
    return CannedResponse{};
  }

  // Creates the record on first use of `id`. `fn` runs with `mu` held, so it must not call
  // anything that locks `mu` again.
  template <class Fn>
  void Update(int id, Fn fn) {
    std::lock_guard lock(mu);
    fn(connections[id]);
    cv.notify_all();
  }
};

namespace {

using State = HTTPServer::State;

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (platform::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

// ---- HTTP/1.1 ----

template <class Stream>
void ServeHTTP1(Stream& stream, int id, State& st) {
  st.Update(id, [&](ConnectionRecord& c) {
    c.id = id;
    c.protocol = "HTTP/1.1";
  });
  // Lives across requests: bytes read past the end of one request are the start of the next. The
  // parser, in contrast, takes a single message and is made anew each time round.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // No limit; boost::none would compare wrongly with a Content-Length in Boost 1.74.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // 1 << 20 is 1048576 bytes of header; a longer one fails the read and ends the connection
    // without an answer.
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    const auto& msg = parser.get();
    RecordedRequest rec;
    rec.connection = id;
    rec.protocol = "HTTP/1.1";
    rec.method = std::string(msg.method_string());
    rec.path = std::string(msg.target());
    for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Filled from Host so that tests can read the same field as for HTTP/2, where it comes from
    // ":authority".
    rec.authority = rec.Header("host");
    rec.body = msg.body();
    bool keep_alive = msg.keep_alive();

    CannedResponse ans = st.Answer(rec);
    // A false result means the server is stopping, so the answer is dropped.
    if (ans.delay.count() > 0 && !st.pause(ans.delay)) break;
    http::response<http::string_body> res(static_cast<http::status>(ans.status), 11);
    // insert keeps repeated names, such as two Set-Cookie lines, where set would replace the
    // earlier one.
    for (const auto& [k, v] : ans.headers) res.insert(k, v);
    if (!ans.omit_content_length && !HasHeader(ans.headers, "content-length") &&
        !HasHeader(ans.headers, "transfer-encoding")) {
      // An unfinished answer promises one byte more than it sends: a 10-byte body is announced as
      // 11, so the client goes on waiting. This has to come before the body is moved away below.
      res.content_length(ans.body.size() + (ans.unfinished ? 1 : 0));
    }
    res.body() = std::move(ans.body);
    // Without a Content-Length the client may have nothing but the end of the connection to mark
    // the end of the body, so keep-alive is turned off.
    if (ans.close || ans.omit_content_length || !keep_alive) res.keep_alive(false);
    http::response_serializer<http::string_body> sr(res);
    // The head goes out on its own so that body_delay falls between head and body; the write below
    // continues from the same serializer.
    http::write_header(stream, sr, ec);
    if (ec) break;
    if (ans.body_delay.count() > 0 && !st.pause(ans.body_delay)) break;
    http::write(stream, sr, ec);
    if (ans.unfinished) {
      if (!ec) st.pause(std::chrono::hours(24));  // ends when the server stops
      break;
    }
    if (ec || !res.keep_alive()) break;
  }
  // The loop is left by break, so its exits meet here and wake WaitForClosed.
  st.Update(id, [](ConnectionRecord& c) { c.closed = true; });
}

// ---- HTTP/2 ----

const char* FrameName(uint8_t type) {
  switch (type) {
    case NGHTTP2_DATA: return "DATA";
    case NGHTTP2_HEADERS: return "HEADERS";
    case NGHTTP2_PRIORITY: return "PRIORITY";
    case NGHTTP2_RST_STREAM: return "RST_STREAM";
    case NGHTTP2_SETTINGS: return "SETTINGS";
    case NGHTTP2_PUSH_PROMISE: return "PUSH_PROMISE";
    case NGHTTP2_PING: return "PING";
    case NGHTTP2_GOAWAY: return "GOAWAY";
    case NGHTTP2_WINDOW_UPDATE: return "WINDOW_UPDATE";
    case NGHTTP2_CONTINUATION: return "CONTINUATION";
    default: return "UNKNOWN";
  }
}

// The server side of one HTTP/2 connection. nghttp2 does the framing in memory, while Run does the
// reading, writing and waiting. A stream's request builds up in pending_, its id goes to ready_
// when complete, its answer waits in due_, and its body is sent from out_. The callbacks run
// inside nghttp2's receive and send calls, so they just update this state and leave answering to
// Run.
class H2Connection {
 public:
  H2Connection(TLSStream& stream, int id, State& st) : stream_(stream), id_(id), st_(st) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    // `this` comes back as the `user` argument of the callbacks, so the object must stay at its
    // address. The session keeps its own copy of the callback table, which is why `cbs` can be
    // freed next.
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
  }
  ~H2Connection() { nghttp2_session_del(session_); }

  void Run() {
    st_.Update(id_, [&](ConnectionRecord& c) {
      c.id = id_;
      c.protocol = "HTTP/2";
    });
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                   {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1}};
    // The last argument is the number of entries sent: the second setting goes out when the option
    // asks for it.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, st_.options.no_rfc7540_priorities ? 2 : 1);
    // Sends the server's SETTINGS before the first read, as HTTP/2 wants it to be the server's
    // first frame.
    if (!Flush()) return;
    unsigned char buf[16384];
    const int fd = stream_.next_layer().native_handle();
    for (;;) {
      // SendDue queues frames and Flush writes them, so in this order nothing that is due stays
      // behind while the loop waits below.
      if (!SendDue() || !Flush()) break;
      // The session may have nothing more to read or write while a delayed answer is still to
      // come; due_ keeps the loop alive for it.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && due_.empty()) break;
      // Read what is there without blocking (TLS records may already sit in
      // the stream's buffers, out of poll's sight), else wait for the client
      // or for the next scripted answer, whichever comes first.
      boost::system::error_code ec;
      stream_.next_layer().non_blocking(true, ec);
      size_t n = stream_.read_some(asio::buffer(buf), ec);
      boost::system::error_code ignored;
      // Back to blocking mode, so that the asio::write in Flush waits for room instead of failing
      // with would_block.
      stream_.next_layer().non_blocking(false, ignored);
      if (ec == asio::error::would_block) {
        int timeout = -1;
        if (!due_.empty()) {
          auto next = std::min_element(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
          auto left = next->at - std::chrono::steady_clock::now();
          // Rounded up so that poll does not return just before the time and make the loop spin:
          // 0.4 ms left gives 1, not 0. An overdue answer gives 0. With nothing scheduled, -1
          // waits without limit.
          timeout = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, timeout);
        // The result of poll is not needed: the next round sends what is due and tries the read
        // again.
        continue;
      }
      if (ec) break;
      if (nghttp2_session_mem_recv(session_, buf, n) < 0) break;
      // Must follow the receive call, whose callbacks fill ready_.
      TakeReady();
    }
  }

 private:
  // A body on its way out. `off` counts the bytes already given to nghttp2. It is kept apart from
  // Due because ReadBody may ask for more long after the Due entry is gone.
  struct Out {
    std::string body;
    bool unfinished = false;
    size_t off = 0;
  };
  // A scripted answer waiting for its time: first the headers (and the body
  // unless it is delayed too), then the delayed body.
  struct Due {
    int32_t sid;
    std::chrono::steady_clock::time_point at;
    CannedResponse answer;
    bool headers_sent = false;
  };

  // nghttp2 hands out its output piece by piece, each valid until the next call, and 0 means none
  // is left. Body bytes are fetched through ReadBody during these calls. False means that the
  // connection cannot go on.
  bool Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      boost::system::error_code ec;
      asio::write(stream_, asio::buffer(data, static_cast<size_t>(n)), ec);
      if (ec) return false;
    }
  }

  void TakeReady() {
    while (!ready_.empty()) {
      int32_t sid = ready_.front();
      ready_.pop_front();
      auto it = pending_.find(sid);
      // The client may have reset the stream after completing its request; OnStreamClose has then
      // removed the record.
      if (it == pending_.end()) continue;
      RecordedRequest rec = std::move(it->second);
      pending_.erase(it);
      CannedResponse ans = st_.Answer(rec);
      // The delay counts from when the handler returned. It is kept as a time in due_ rather than
      // slept through, so other streams on the connection go on meanwhile.
      auto at = std::chrono::steady_clock::now() + ans.delay;
      due_.push_back(Due{sid, at, std::move(ans)});
    }
  }

  // Sends what is due; false when the connection is to end.
  bool SendDue() {
    auto now = std::chrono::steady_clock::now();
    // `i` moves on when an entry stays; after an erase the next entry has already slid into its
    // place.
    for (size_t i = 0; i < due_.size();) {
      Due& d = due_[i];
      if (d.at > now) {
        ++i;
        continue;
      }
      nghttp2_data_provider prd;
      prd.source.ptr = nullptr;
      prd.read_callback = &ReadBody;
      // For an empty body no data provider is passed, and nghttp2 then ends the stream with the
      // headers.
      bool has_body = !d.answer.body.empty();
      if (!d.headers_sent) {
        std::vector<std::string> names, values;
        names.push_back(":status");
        values.push_back(std::to_string(d.answer.status));
        for (const auto& [k, v] : d.answer.headers) {
          // HTTP/2 allows lower-case field names only. ":status" was pushed first because
          // pseudo-headers must come before the others.
          names.push_back(platform::ToLowerASCII(k));
          values.push_back(v);
        }
        // Holds bare pointers into `names` and `values`, so it is built once both are complete.
        // nghttp2 copies the strings on submit, as no no-copy flag is set.
        std::vector<nghttp2_nv> nva;
        for (size_t j = 0; j < names.size(); ++j) {
          nva.push_back({reinterpret_cast<uint8_t*>(names[j].data()), reinterpret_cast<uint8_t*>(values[j].data()),
                         names[j].size(), values[j].size(), NGHTTP2_NV_FLAG_NONE});
        }
        // ReadBody finds the body by stream id, so this is set before the submit calls. It is a
        // copy, since the Due entry is erased or kept on its own terms.
        out_[d.sid] = Out{d.answer.body, d.answer.unfinished};
        d.headers_sent = true;
        if (has_body && d.answer.body_delay.count() > 0) {
          nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, d.sid, nullptr, nva.data(), nva.size(), nullptr);
          // The entry stays for a second pass, which sends the body alone. With a delay of 100 ms
          // and a body_delay of 50 ms, the headers go after 100 ms and the body at least 50 ms
          // later.
          d.at = now + d.answer.body_delay;
          ++i;
          continue;
        }
        nghttp2_submit_response(session_, d.sid, nva.data(), nva.size(), has_body ? &prd : nullptr);
      } else {
        nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, d.sid, &prd);
      }
      // Copied out because the erase below ends the life of what `d` refers to.
      bool close = d.answer.close;
      due_.erase(due_.begin() + static_cast<long>(i));
      if (close) {
        // Writes the answer's frames ahead of the GOAWAY, which the second Flush sends. Other
        // answers still waiting in due_ are dropped with the connection.
        Flush();
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        Flush();
        return false;
      }
    }
    return true;
  }

  static H2Connection* Self(void* p) { return static_cast<H2Connection*>(p); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only HEADERS that open a request start a record. Trailers have another category and must not
    // replace the record already begun.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    RecordedRequest rec;
    rec.connection = Self(user)->id_;
    rec.protocol = "HTTP/2";
    if (frame->hd.flags & NGHTTP2_FLAG_PRIORITY) {
      rec.has_priority = true;
      rec.priority_dependency = frame->headers.pri_spec.stream_id;
      // nghttp2 gives the weight as 1 to 256, one more than the byte on the wire.
      rec.priority_weight = frame->headers.pri_spec.weight;
      rec.priority_exclusive = frame->headers.pri_spec.exclusive != 0;
    }
    Self(user)->pending_[frame->hd.stream_id] = std::move(rec);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = Self(user)->pending_.find(frame->hd.stream_id);
    if (it == Self(user)->pending_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    RecordedRequest& rec = it->second;
    if (n == ":method") rec.method = v;
    if (n == ":path") rec.path = v;
    if (n == ":authority") rec.authority = v;
    if (n == ":scheme") rec.scheme = v;
    // Pseudo-headers land here as well as in their own fields, in the order sent. Trailers are
    // added to the same list.
    rec.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t sid, const uint8_t* data, size_t len, void* user) {
    auto it = Self(user)->pending_.find(sid);
    if (it != Self(user)->pending_.end()) it->second.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Connection* self = Self(user);
    self->st_.Update(self->id_, [&](ConnectionRecord& c) {
      c.frames.push_back(FrameName(frame->hd.type));
      // An acknowledgement carries no settings; it shows up in `frames` but not in `settings`.
      if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        std::vector<H2Setting> s;
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          s.push_back({static_cast<uint16_t>(frame->settings.iv[i].settings_id), frame->settings.iv[i].value});
        }
        c.settings.push_back(std::move(s));
      }
      if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
        c.window_updates.emplace_back(frame->hd.stream_id,
                                      static_cast<uint32_t>(frame->window_update.window_size_increment));
      }
    });
    // END_STREAM may sit on HEADERS (no body, or trailers) or on DATA. The id is just queued here,
    // because nghttp2 must not be asked to send or receive from inside a callback.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && self->pending_.count(frame->hd.stream_id)) {
      self->ready_.push_back(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t sid, uint32_t, void* user) {
    Self(user)->out_.erase(sid);
    Self(user)->pending_.erase(sid);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t sid, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto it = Self(user)->out_.find(sid);
    if (it == Self(user)->out_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    Out& o = it->second;
    // Once the bytes are out, an unfinished body is parked without END_STREAM. Nothing here
    // resumes it, so the stream stays open until it is reset or the connection ends.
    if (o.unfinished && o.off == o.body.size()) return NGHTTP2_ERR_DEFERRED;
    // If nghttp2 offers 16384 bytes each time, a 20000-byte body goes out as 16384 and then 3616,
    // with the end flag set on the second call.
    size_t n = std::min(length, o.body.size() - o.off);
    std::memcpy(buf, o.body.data() + o.off, n);
    o.off += n;
    if (o.off == o.body.size() && !o.unfinished) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  TLSStream& stream_;
  int id_;
  State& st_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, RecordedRequest> pending_;
  std::deque<int32_t> ready_;
  std::vector<Due> due_;
  std::map<int32_t, Out> out_;
};

}  // namespace

// ---- HTTPServer ----

HTTPServer::HTTPServer(HTTPServerOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // The connection callbacks hold this bare pointer, so state_ must outlive them; the destructor
  // calls Stop before the members go.
  State* st = state_.get();
  if (st->options.tls) {
    TLSOptions to;
    to.certs = st->options.certs;
    to.alpn = st->options.alpn;
    tls_ = std::make_unique<TLSServer>(std::move(to), [st](TLSStream& stream, const TLSConnInfo& info) {
      st->Update(info.connection, [&](ConnectionRecord& c) { c.hello = info.hello; });
      // Whatever else was negotiated, or nothing at all, is served as HTTP/1.1.
      if (info.alpn == "h2") {
        H2Connection(stream, info.connection, *st).Run();
        // Marked here because Run has several ways out; ServeHTTP1 marks its own end.
        st->Update(info.connection, [](ConnectionRecord& c) { c.closed = true; });
      } else {
        ServeHTTP1(stream, info.connection, *st);
      }
    });
    TLSServer* server = tls_.get();
    st->pause = [server](std::chrono::milliseconds d) { return server->Pause(d); };
  } else {
    plain_ = std::make_unique<TCPServer>([st](TCPSocket& socket, int id) { ServeHTTP1(socket, id, *st); });
    TCPServer* server = plain_.get();
    st->pause = [server](std::chrono::milliseconds d) { return server->Pause(d); };
  }
}

HTTPServer::~HTTPServer() { Stop(); }

// The constructor sets exactly one of the two servers. The destructor calls this again after an
// explicit Stop, so their Stop must bear a second call.
void HTTPServer::Stop() {
  if (tls_) tls_->Stop();
  if (plain_) plain_->Stop();
}

uint16_t HTTPServer::Port() const { return tls_ ? tls_->Port() : plain_->Port(); }

// The port is always written out, and `host` is used as given, so an IPv6 address needs its
// brackets.
std::string HTTPServer::Origin(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(Port());
}

std::string HTTPServer::URL(std::string_view path, std::string_view host) const {
  return Origin(host) + std::string(path);
}

void HTTPServer::SetHandler(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

// Answers are used up in order, one per request, whichever connection the request comes on.
void HTTPServer::Enqueue(CannedResponse response) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(response));
}

std::vector<RecordedRequest> HTTPServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Copies in order of connection id, since the map is sorted by it.
std::vector<ConnectionRecord> HTTPServer::Connections() const {
  std::lock_guard lock(state_->mu);
  std::vector<ConnectionRecord> out;
  for (const auto& [id, c] : state_->connections) out.push_back(c);
  return out;
}

std::vector<ClientHello> HTTPServer::Hellos() const { return tls_ ? tls_->Hellos() : std::vector<ClientHello>{}; }

std::vector<std::string> HTTPServer::HandshakeErrors() const {
  return tls_ ? tls_->HandshakeErrors() : std::vector<std::string>{};
}

// `n` is the total since the server began, not the number still to come: after one request,
// waiting for 2 waits for one more. False means the time ran out.
bool HTTPServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

bool HTTPServer::WaitForHandshakeError(std::chrono::milliseconds timeout) const {
  return tls_ && tls_->WaitForHandshakeError(timeout);
}

bool HTTPServer::WaitForClosed(int id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    // An id not seen yet counts as not closed, so the wait may begin before the connection does.
    auto it = state_->connections.find(id);
    return it != state_->connections.end() && it->second.closed;
  });
}

// ---- proxies ----

namespace {

// Copies bytes both ways between two connections until either side ends or
// the server stops.
void Pump(TCPSocket& client, TCPSocket& upstream, const platform::Event& stopping) {
  int a = client.native_handle(), b = upstream.native_handle();
  char buf[16384];
  while (!stopping.IsSet()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 100 ms limit makes an idle tunnel look at `stopping` again. On a timeout no revents are
    // set, so both sides are skipped.
    int n = ::poll(fds, 2, 100);
    if (n < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      // End of input or an error on one side ends both directions; there is no half-closed state.
      // A hang-up reported by poll is found here too, through the read.
      if (r <= 0) {
        done = true;
        break;
      }
      int to = i == 0 ? b : a;
      for (ssize_t off = 0; off < r;) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
}

// Connects to `address`:`port` on this machine for a proxied client; a 502
// goes to the client when that fails.
bool ConnectUpstream(TCPSocket& client, TCPSocket& upstream, const asio::ip::address& address, uint16_t port) {
  boost::system::error_code ec;
  upstream.connect(asio::ip::tcp::endpoint(address, port), ec);
  if (ec) asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
  return !ec;
}

// Hands what the client sent beyond the request head on, then pumps.
void PassOn(TCPSocket& client, TCPSocket& upstream, const beast::flat_buffer& buffer, const platform::Event& stopping) {
  boost::system::error_code ec;
  // The parser may have read past the head, for instance into a TLS hello or a request body. Those
  // bytes are no longer in the socket, so they must go first to keep the stream whole and in
  // order.
  if (buffer.size() > 0) asio::write(upstream, buffer.data(), ec);
  if (!ec) Pump(client, upstream, stopping);
}

}  // namespace

// ---- ConnectProxy ----

ConnectProxy::ConnectProxy() {
  tcp_ = std::make_unique<TCPServer>([this](TCPSocket& socket, int) { Serve(socket); });
}

// The callback uses `this`, so the server is stopped before the lists and the mutex are destroyed.
ConnectProxy::~ConnectProxy() { tcp_->Stop(); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard lock(mu_);
  return auths_;
}

void ConnectProxy::Serve(TCPSocket& socket) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return;
  const auto& req = parser.get();
  std::string target(req.target());
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
    // Gives an empty string when the header is absent, so that entry i here belongs to entry i of
    // targets_. Both are noted before the checks below, so refused tunnels are listed as well.
    auths_.emplace_back(req[http::field::proxy_authorization]);
  }
  auto answer = [&](std::string_view status_line) {
    std::string text = "HTTP/1.1 " + std::string(status_line) + "\r\n\r\n";
    asio::write(socket, asio::buffer(text), ec);
  };
  // The last colon splits host from port, which keeps IPv6 whole: "[::1]:8443" gives "[::1]" and
  // "8443".
  size_t colon = target.rfind(':');
  std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  if (req.method() != http::verb::connect || colon == std::string::npos ||
      (host != "127.0.0.1" && host != "localhost" && host != "[::1]")) {
    answer("403 Forbidden");  // tunnels lead to this machine only
    return;
  }
  uint16_t port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
  TCPSocket upstream(socket.get_executor());
  auto addr = asio::ip::make_address(host == "[::1]" ? "::1" : "127.0.0.1");
  if (!ConnectUpstream(socket, upstream, addr, port)) return;
  answer("200 Connection established");
  if (ec) return;
  PassOn(socket, upstream, buffer, tcp_->Stopping());
}

// ---- ForwardingProxy ----

ForwardingProxy::ForwardingProxy(uint16_t upstream) : upstream_(upstream) {
  tcp_ = std::make_unique<TCPServer>([this](TCPSocket& socket, int) { Serve(socket); });
}

ForwardingProxy::~ForwardingProxy() { tcp_->Stop(); }

std::vector<std::string> ForwardingProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ForwardingProxy::Serve(TCPSocket& socket) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  // Reads the head alone. A body, if there is one, stays in `buffer` or the socket, and PassOn
  // carries it over unparsed.
  http::read_header(socket, buffer, parser, ec);
  if (ec) return;
  auto req = parser.release();
  const std::string target(req.target());
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  TCPSocket upstream(socket.get_executor());
  // The upstream is the same whatever host the target names, so a test can use made-up host names.
  if (!ConnectUpstream(socket, upstream, asio::ip::make_address("127.0.0.1"), upstream_)) return;
  if (req.method() == http::verb::connect) {
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
  } else {
    // One request per connection, passed on in origin form.
    size_t authority = target.find("://");
    size_t path = authority == std::string::npos ? std::string::npos : target.find('/', authority + 3);
    req.target(authority == std::string::npos ? target : path == std::string::npos ? "/" : target.substr(path));
    req.erase("Proxy-Connection");
    req.erase("Proxy-Authorization");
    // Asks the upstream to close after its answer, which ends Pump. A second request on this
    // connection would otherwise go through without being rewritten.
    req.keep_alive(false);
    http::request_serializer<http::empty_body> head(req);
    http::write_header(upstream, head, ec);
  }
  if (ec) return;
  PassOn(socket, upstream, buffer, tcp_->Stopping());
}

}  // namespace testkit
