// A plain HTTP(S) client (libcurl) for media downloads: the caller's headers,
// redirects followed (at most 10), only http and https for the first request
// and every redirect, no time-out of its own: the context's cancellation and
// deadline bound the whole exchange. Thread-safe.
#pragma once

#include "platform/base/context.h"
#include "platform/http/client.h"
#include "platform/http/message.h"
#include "platform/http/tls.h"

namespace platform::http {

struct PlainSettings {
  TLSConfig tls;  // the system trust store plus any extra CA certificates
  // As Settings::proxy: empty takes the environment's (never for loopback hosts).
  std::string proxy;
};

class PlainClient {
 public:
  explicit PlainClient(PlainSettings settings = {});
  // The whole response; the body is decoded when the server compressed it
  // (the client asks for gzip unless the request names an encoding).
  Result<Response> Do(const Context& ctx, const Request& request);

 private:
  PlainSettings settings_;
};

}  // namespace platform::http
