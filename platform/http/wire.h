// Internal: the header fields a request puts on the wire.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/message.h"
#include "platform/http/url.h"

namespace platform::http::detail {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Chrome's order of regular request headers.
const std::vector<std::string>& ChromeHeaderOrder();

// The request's headers plus the transport's own (Host on HTTP/1.1, the
// content length, "accept-encoding: gzip" when the request names no encoding
// and no range), in Chrome's order with unlisted names after the listed ones.
// For HTTP/2 names are lower-case and connection-specific fields are dropped;
// a "host" field becomes *authority.
Result<Fields> WireHeaders(const Request& req, const URL& url, bool http2, std::string* authority);

}  // namespace platform::http::detail
