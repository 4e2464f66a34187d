// The gateway over one long-lived HTTP POST: the request body carries the
// frames the client sends, the response body the frames the gateway sends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "parlox/dgw/connection.h"
#include "parlox/dgw/errors.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/message.h"

namespace parlox::dgw {

struct HTTPStreamOptions {
  // Performs the POST (its settings, without the overall time limit); required.
  std::shared_ptr<platform::http::Client> Client;
  std::string URL;
  // Headers of the POST, asked once when the connection is opened.
  std::function<platform::http::Headers()> GetHeaders;
};

// A connection that streams frames over a POST. Nothing is sent until the
// first Read, which starts the request.
platform::Result<connection> newHTTPConnection(const platform::Context& ctx, const HTTPStreamOptions& opts);

}  // namespace parlox::dgw
