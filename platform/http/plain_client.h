// A plain HTTP(S) client (libcurl) for media downloads: the caller's headers,
// redirects followed (at most 10), only http and https for the first request
// and every redirect, no time-out of its own: the context's cancellation and
// deadline bound the whole exchange. Thread-safe.
#pragma once

#include <sys/socket.h>

#include <functional>

#include "platform/base/context.h"
#include "platform/http/client.h"
#include "platform/http/message.h"
#include "platform/http/tls.h"

namespace platform::http {

// A connection was refused by PlainSettings::allow_address.
extern const Error ErrAddressRefused;

struct PlainSettings {
  TLSConfig tls;  // the system trust store plus any extra CA certificates
  // As Settings::proxy: empty takes the environment's (never for loopback
  // hosts). Not used at all with an allow_address.
  std::string proxy;
  // Decides, for every connection (each redirect hop included), whether the
  // address about to be connected to may be used; a refused one fails the
  // request. Null: any address. A request under this policy never goes
  // through a proxy, neither the settings' nor the environment's: the proxy
  // would connect in our place, to addresses the policy never saw (its own
  // look-up of a name can differ from ours), so the client connects itself.
  std::function<bool(const sockaddr* address, socklen_t length)> allow_address;
  // With a request's body_limit: a longer body is cut to the limit and the
  // response returned with ErrBodyTooLarge as its body_error, instead of
  // failing the request.
  bool truncate_body = false;
};

// The address policy of downloads from outside links: refuses loopback,
// private, shared, link-local, multicast and unspecified addresses (IPv4 and
// IPv6, IPv4-mapped IPv6 included).
bool IsPublicAddress(const sockaddr* address, socklen_t length);

class PlainClient {
 public:
  explicit PlainClient(PlainSettings settings = {});
  // The whole response; the body is decoded when the server compressed it
  // (the client asks for gzip unless the request names an encoding). With a
  // body_limit, a longer body fails the request with ErrBodyTooLarge.
  Result<Response> Do(const Context& ctx, const Request& request);

 private:
  PlainSettings settings_;
};

}  // namespace platform::http
