/*
 * Performs one HTTP/1.1 exchange over an already open Conn, using Beast to serialize the request
 * and parse the response. BeastStream adapts the Conn to Beast's synchronous stream interface and
 * remembers the Conn's own error, which StreamError later prefers over Beast's code. H1RoundTrip
 * writes the request, reads headers under a possibly shorter wait, skips interim responses, then
 * reads the body under the caller's wait. A failure before the final headers fails the whole
 * response, while a later one is stored in body_error beside the status and headers.
 */
#include "platform/http/h1.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <limits>
#include <optional>

namespace platform::http::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// A synchronous Beast stream over a Conn; every call waits under `waiter`.
class BeastStream {
 public:
  BeastStream(Conn& conn, const Waiter* waiter) : conn_(conn), waiter_(waiter) {}

  // Only the pointer is kept, so the Waiter must outlive its use by the stream.
  void SetWaiter(const Waiter* w) { waiter_ = w; }
  size_t BytesRead() const { return bytes_read_; }
  const std::optional<Error>& Failure() const { return failure_; }

  // Returns after the first successful read, even if buffers remain unfilled, as Beast asks again
  // when it needs more. A read of 0 bytes from the Conn is passed on as end of file.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_.Read(b.data(), b.size(), *waiter_);
      if (!r) {
        // An error_code cannot carry an Error, so the original is kept here and Beast only sees
        // operation_aborted.
        failure_ = r.error();
        ec = net::error::operation_aborted;
        return 0;
      }
      if (*r == 0) {
        ec = net::error::eof;
        return 0;
      }
      bytes_read_ += *r;
      return *r;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Unlike read_some, this goes through the whole buffer sequence; on failure it returns the bytes
  // of the buffers completed before the failing one.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto st = conn_.WriteAll(b.data(), b.size(), *waiter_); !st) {
        failure_ = st.error();
        ec = net::error::operation_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Conn& conn_;
  const Waiter* waiter_;
  size_t bytes_read_ = 0;
  std::optional<Error> failure_;
};

Error StreamError(const BeastStream& s, const boost::system::error_code& ec, const char* what) {
  if (s.Failure()) return *s.Failure();
  if (ec == net::error::eof || ec == http::error::partial_message || ec == http::error::end_of_stream) {
    return Error(std::string(what) + ": unexpected EOF");
  }
  return Error(std::string(what) + ": malformed HTTP response: " + ec.message());
}

}  // namespace

H1Outcome H1RoundTrip(Conn& conn, const Request& req, const URL& url, const Fields& fields, bool absolute_target,
                      const Waiter& w, std::chrono::milliseconds response_header_timeout) {
  H1Outcome out;
  http::request<http::string_body> breq;
  breq.version(11);
  breq.method_string(req.method);
  if (absolute_target) {
    // The absolute form keeps scheme and host but drops the fragment and userinfo, which do not
    // belong in a request target.
    URL plain = url;
    plain.fragment.clear();
    plain.userinfo.clear();
    breq.target(plain.String());
  } else {
    breq.target(url.RequestURI());
  }
  // Nothing else sets headers on the request, so Host and the body framing, such as
  // Content-Length, must already be in `fields`. Using insert keeps repeated names as separate
  // fields.
  for (const auto& [name, value] : fields) breq.insert(name, value);
  breq.body() = req.body;

  BeastStream stream(conn, &w);
  boost::system::error_code ec;
  http::request_serializer<http::string_body> sr(breq);
  http::write(stream, sr, ec);
  if (ec) {
    out.response = Fail(StreamError(stream, ec, "write request"));
    out.retryable = true;
    return out;
  }

  Waiter header_wait = w;
  if (response_header_timeout.count() > 0) {
    // The deadline is fixed once, before the loop, so interim responses do not extend it.
    header_wait = w.With(SteadyClock::now() + response_header_timeout, ErrResponseHeaderTimeout);
  }
  stream.SetWaiter(&header_wait);
  // Lives outside the loop because a read may bring in bytes of the next response along with an
  // interim one.
  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    // A parser handles a single message, so each response needs a new one.
    parser.emplace();
    // No limit; boost::none would compare wrongly with a Content-Length in Boost 1.74.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->header_limit(1 << 20);
    // The answer to HEAD may announce a Content-Length but has no body, so the parser must not
    // wait for one.
    if (req.method == "HEAD") parser->skip(true);
    http::read_header(stream, buffer, *parser, ec);
    if (ec) {
      out.response = Fail(StreamError(stream, ec, "read response"));
      // Retryable only if the peer closed before sending a single byte and the Conn reported no
      // error. Bytes of an interim response count too, so a close after a 100 is not retryable.
      out.retryable = stream.BytesRead() == 0 && !stream.Failure();
      return out;
    }
    int status = parser->get().result_int();
    // 101 ends the loop although it is a 1xx status, because no further HTTP response follows it.
    if (status < 100 || status >= 200 || status == 101) break;
  }

  stream.SetWaiter(&w);
  Response resp;
  // With a limit the body is read piece by piece, so that reading stops
  // soon after the limit instead of after the whole body.
  const size_t limit = req.body_limit;
  bool too_large = limit > 0 && parser->content_length() && *parser->content_length() > limit;
  while (!too_large && !parser->is_done()) {
    if (limit == 0) {
      http::read(stream, buffer, *parser, ec);
      break;
    }
    http::read_some(stream, buffer, *parser, ec);
    if (ec) break;
    // A body of exactly `limit` bytes passes; one byte more stops the loop.
    too_large = parser->get().body().size() > limit;
  }
  auto& msg = parser->get();
  resp.status = msg.result_int();
  resp.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) resp.headers.Add(std::string(f.name_string()), std::string(f.value()));
  // The last piece may overshoot, so 4096 bytes read with a limit of 1000 are cut to 1000. The min
  // stops resize from padding a shorter body with zeros.
  if (too_large) msg.body().resize(std::min(msg.body().size(), limit));
  resp.body = std::move(msg.body());
  if (too_large) {
    resp.body_error = ErrBodyTooLarge;
  } else if (ec) {
    resp.body_error = StreamError(stream, ec, "read body");
  } else {
    // Leftover bytes in the local buffer would be lost to the next exchange, so they rule out
    // reuse, as does a switch of protocol.
    out.reusable = parser->keep_alive() && buffer.size() == 0 && resp.status != 101;
  }
  out.response = std::move(resp);
  return out;
}

}  // namespace platform::http::detail
