// Internal: one HTTP/1.1 exchange on a connection (Beast).
#pragma once

#include <chrono>

#include "platform/http/message.h"
#include "platform/http/transport.h"
#include "platform/http/wire.h"

namespace platform::http::detail {

struct H1Outcome {
  Result<Response> response = Fail("not sent");
  bool reusable = false;   // the connection may carry another request
  bool retryable = false;  // nothing of a response arrived; a reused connection may have gone stale
};

// Sends the request and reads the whole response. `absolute_target` sends the
// full URL as the target (plain HTTP through a proxy). The response-header
// time-out runs from the end of the request to the end of the headers.
H1Outcome H1RoundTrip(Conn& conn, const Request& req, const URL& url, const Fields& fields, bool absolute_target,
                      const Waiter& w, std::chrono::milliseconds response_header_timeout);

}  // namespace platform::http::detail
