// A request whose body is written piece by piece while its response body is
// read as a stream: one HTTP/1.1 connection with a chunked request body, used
// by long-lived streams that have no overall time limit. Writing and reading
// may run on two threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/message.h"

namespace platform::http {

class BodyStream {
 public:
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Dials the request's URL with `settings` (time-outs of the dial and the
  // TLS handshake; the overall time-out is not used) and sends the head. The
  // end of `ctx` breaks the connection at any later time.
  static Result<std::unique_ptr<BodyStream>> Start(const Context& ctx, const Settings& settings,
                                                   const Request& request);

  // Sends `data` as one chunk of the body; returns once it is on the connection.
  Status Write(std::string_view data);
  // Waits for the response head: status and headers, with an empty body.
  Result<Response> ReadHead();
  // Reads some bytes of the response body into `buf`; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // Breaks the connection: waiting and later reads and writes fail.
  void Abort();

 private:
  struct Impl;
  explicit BodyStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
