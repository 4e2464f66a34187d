// Internal: an HTTP/2 connection (nghttp2) shared by many requests, with its
// own I/O thread. It opens with Chrome's SETTINGS and connection window
// increment and sends every request with Chrome's HEADERS priority (also
// after the server turns RFC 7540 priorities off) and pseudo-header order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/context.h"
#include "platform/http/message.h"
#include "platform/http/transport.h"
#include "platform/http/wire.h"

struct nghttp2_session;

namespace platform::http::detail {

struct H2Stream;

// Chrome keeps sending RFC 7540 priorities in HEADERS after the server's
// SETTINGS carry SETTINGS_NO_RFC7540_PRIORITIES = 1, where nghttp2 would drop
// them. The filter sits on the bytes the server sends, before nghttp2 reads
// them, and turns that setting's value into 0; everything else passes as is.
class NoPrioritiesSettingFilter {
 public:
  // Rewrites `data`, the next `n` bytes of the server's frames, in place.
  void Apply(uint8_t* data, size_t n);

 private:
  uint8_t header_[9] = {};   // the frame header being read
  size_t header_len_ = 0;
  size_t payload_left_ = 0;  // bytes of the current frame's payload still to come
  bool settings_ = false;    // the current payload holds SETTINGS entries
  size_t entry_pos_ = 0;     // position within the current 6-byte entry
  uint16_t entry_id_ = 0;    // the current entry's identifier
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  static Result<std::shared_ptr<H2Conn>> Start(std::unique_ptr<Conn> conn, std::chrono::milliseconds idle_timeout);
  ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  struct Outcome {
    Result<Response> response = Fail("not sent");
    bool retryable = false;  // the server never took the request
  };
  // One exchange. `ctx` ends it early with `ctx_error()`.
  Outcome RoundTrip(const Context& ctx, const std::function<Error()>& ctx_error, const Request& req, const URL& url,
                    const std::string& authority, const Fields& fields,
                    std::chrono::milliseconds response_header_timeout);

  // True while the connection takes new requests.
  bool Usable();
  // Closes the connection when it carries no request; true when it did.
  bool CloseIfIdle();
  const std::string& Key() const { return key_; }

 private:
  explicit H2Conn(std::unique_ptr<Conn> conn, std::chrono::milliseconds idle_timeout);
  void Run();
  void Wake();
  void FailAll(const Error& err);  // requires mu_
  friend struct H2Callbacks;

  std::unique_ptr<Conn> conn_;
  std::string key_;
  std::chrono::milliseconds idle_timeout_;
  int wake_fd_ = -1;
  std::mutex mu_;
  nghttp2_session* session_ = nullptr;                     // guarded by mu_
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;  // guarded by mu_
  bool dead_ = false;                                      // guarded by mu_: takes no new requests
  bool closing_ = false;                                   // guarded by mu_: the I/O thread must stop
  TimePoint last_active_;                                  // guarded by mu_
  NoPrioritiesSettingFilter no_priorities_filter_;         // guarded by mu_
  std::thread thread_;
};

}  // namespace platform::http::detail
