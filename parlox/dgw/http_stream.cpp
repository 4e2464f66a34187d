/*
 * Turns an HTTP POST into a gateway transport that opens lazily: newHTTPConnection checks its
 * options and builds the object, the first Read starts the request and waits for the response
 * head, and later reads cut one frame each from the response. Writes may come from other threads
 * and block until that first Read has published the body stream or the connection is closed. The
 * mutex mu_ covers this hand-over, while the reader's own fields go without a lock because one
 * thread does the reading. CloseNow is the way down for failed dials, cancelled writes and
 * destruction alike.
 */
#include "parlox/dgw/http_stream.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "parlox/dgw/frames.h"
#include "parlox/dgw/errors.h"
#include "platform/http/stream.h"

namespace parlox::dgw {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr size_t kReadBuffer = 4096;
// The dial reports its own failure; closing the half-open connection is tidying up.
constexpr std::string_view kDialFailed = "the dial already failed";

// Cuts exact amounts off a response body through a 4096-byte buffer.
class bodyReader : public ByteReader {
 public:
  explicit bodyReader(platform::http::BodyStream& body) : body_(body) {}
  Status ReadFull(char* dst, size_t n) override {
    // May take several rounds: with 2 bytes buffered and 6 wanted, it copies 2, refills and copies
    // 4.
    while (n > 0) {
      if (pos_ == len_) {
        auto got = body_.Read(buf_, sizeof buf_);
        if (!got) return Fail(got.error());
        // Bytes are still wanted here, so the end of the body is an error even when it falls
        // between two frames.
        if (*got == 0) return Fail("unexpected EOF");
        pos_ = 0;
        len_ = *got;
      }
      size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_ + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return platform::Ok();
  }

 private:
  platform::http::BodyStream& body_;
  char buf_[kReadBuffer];
  size_t pos_ = 0, len_ = 0;
};

class httpConnection : public connectionTransport {
 public:
  httpConnection(const Context& ctx, platform::http::Settings client, platform::http::Request request)
      : client_(std::move(client)), request_(std::move(request)), reqCtx_(platform::WithCancel(ctx)) {}

  ~httpConnection() override { platform::IgnoreError(CloseNow(), "a destructor has no one to report to"); }

  Result<platform::websocket::Message> Read(const Context& ctx) override {
    if (ctx.Done()) return Fail(ctx.Err());
    if (!started_) {  // the reader thread alone starts the request
      started_ = true;
      if (auto st = start(); !st) {
        startErr_ = st.error();
        return Fail(st.error());
      }
    }
    // A stream that never started has nothing to read.
    if (!reader_) return Fail(startErr_ ? *startErr_ : ErrConnectionClosed);
    auto frame = readFrame(*reader_);
    if (!frame) {
      // Closing makes the pending read fail in some way of its own; callers get the one error that
      // means closed.
      if (closed()) return Fail(ErrConnectionClosed);
      return Fail(frame.error());
    }
    return platform::websocket::Message{platform::websocket::MessageType::kBinary, std::move(*frame)};
  }

  Status Write(const Context& ctx, MessageType, std::string_view data) override {
    if (ctx.Done()) return Fail(ctx.Err());
    // A write that outlives its context takes the whole connection down.
    Context::Subscription onCancel(ctx, [this] {
      platform::IgnoreError(CloseNow(), "the write reports its context's error instead");
    });
    std::shared_ptr<platform::http::BodyStream> body;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return body_ || closed_; });
      // A cancelled ctx closes the connection through onCancel, so its own error is reported
      // before the general one.
      if (closed_) return Fail(ctx.Done() ? ctx.Err() : ErrConnectionClosed);
      body = body_;
    }
    std::lock_guard one(writeMu_);  // whole messages, one at a time
    auto st = body->Write(data);
    if (ctx.Done()) return Fail(ctx.Err());
    if (!st && closed()) return Fail(ErrConnectionClosed);
    return st;
  }

  Status Close(int, std::string_view) override { return CloseNow(); }

  Status CloseNow() override {
    // Cancelled before closed_ is set, because start returns the error of reqCtx_ when it finds
    // closed_ true.
    reqCtx_.Cancel();
    std::shared_ptr<platform::http::BodyStream> body;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Emptying taken_ means a second call aborts nothing, and body_ stays set because reader_
      // refers to that stream.
      body = std::exchange(taken_, nullptr);
    }
    cv_.notify_all();
    if (body) body->Abort();
    return platform::Ok();
  }

 private:
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Status start() {
    auto body = platform::http::BodyStream::Start(reqCtx_, client_, request_);
    if (!body) return Fail(Error::WrapAll({ErrFailedToDial, body.error()}, "%w: %w"));
    std::shared_ptr<platform::http::BodyStream> shared = std::move(*body);
    {
      std::lock_guard lock(mu_);
      // CloseNow may have run while the request was starting; it found no stream to abort then, so
      // that is done here.
      if (closed_) {
        shared->Abort();
        return Fail(reqCtx_.Err());
      }
      body_ = shared;
      taken_ = shared;
    }
    cv_.notify_all();  // writes may go out while the answer is awaited
    auto head = shared->ReadHead();
    if (!head) {
      platform::IgnoreError(CloseNow(), kDialFailed);
      return Fail(Error::WrapAll({ErrFailedToDial, head.error()}, "%w: %w"));
    }
    if (head->status != 200) {
      platform::IgnoreError(CloseNow(), kDialFailed);
      if (head->status == 401) return Fail(Error::WrapAll({ErrFailedToDial, ErrUnauthorized}, "%w: %w"));
      return Fail(Error::Wrap(ErrFailedToDial, "%w: HTTP status " + std::to_string(head->status)));
    }
    if (reqCtx_.Done()) {
      platform::IgnoreError(CloseNow(), kDialFailed);
      return Fail(reqCtx_.Err());
    }
    // Set last: a null reader_ tells Read that the stream did not start.
    reader_ = std::make_unique<bodyReader>(*shared);
    return platform::Ok();
  }

  const platform::http::Settings client_;
  const platform::http::Request request_;
  const Context reqCtx_;
  bool started_ = false;                 // reader thread only
  std::optional<Error> startErr_;        // reader thread only
  std::unique_ptr<bodyReader> reader_;  // reader thread only
  // Apart from mu_, because it is held for a whole body write and CloseNow must get mu_ meanwhile
  // to abort that write.
  std::mutex writeMu_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<platform::http::BodyStream> body_;   // guarded by mu_; set once the POST started
  std::shared_ptr<platform::http::BodyStream> taken_;  // guarded by mu_; the one CloseNow aborts
  bool closed_ = false;                                // guarded by mu_
};

}  // namespace

Result<connection> newHTTPConnection(const Context& ctx, const HTTPStreamOptions& opts) {
  if (!opts.Client) return Fail(Error::Wrap(ErrFailedToDial, "%w: HTTP client is required"));
  platform::http::Settings settings = opts.Client->GetSettings();
  settings.timeout = {};  // the stream lives as long as the connection
  platform::http::Request request{"POST", opts.URL, {}, {}};
  // Parsed for the check alone, so a bad URL fails here and not at the first Read.
  if (auto st = platform::http::URL::Parse(opts.URL); !st) {
    return Fail(Error::WrapAll({ErrFailedToDial, st.error()}, "%w: %w"));
  }
  if (opts.GetHeaders) request.headers = opts.GetHeaders();
  return connection{std::make_shared<httpConnection>(ctx, std::move(settings), std::move(request)), true};
}

}  // namespace parlox::dgw
