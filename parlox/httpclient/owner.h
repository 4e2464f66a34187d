// Owner: what an HTTPClient (and the page configuration) works for. The
// protocol client implements it; the HTTP client sees only these operations.
#pragma once

#include <string>
#include <string_view>

#include "parlox/types/platform.h"
#include "platform/log/log.h"

namespace parlox::cookies {
class Cookies;
}

namespace parlox::httpclient {

class Owner {
 public:
  virtual ~Owner() = default;
  // The session's cookie store; null when there is none.
  virtual cookies::Cookies* GetCookies() = 0;
  // The URL text of a named endpoint ("graphql", "base_url", ...).
  virtual std::string GetEndpoint(std::string_view name) = 0;
  virtual platform::log::Logger GetLogger() = 0;
  virtual types::Platform GetPlatform() = 0;
  virtual bool IsAuthenticated() = 0;
};

}  // namespace parlox::httpclient
