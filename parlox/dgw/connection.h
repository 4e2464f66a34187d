// One transport connection to the gateway, as the frames and the socket see it.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/websocket/websocket.h"

namespace parlox::dgw {

using MessageType = platform::websocket::MessageType;

// What the socket needs of a transport: a WebSocket provides it directly, the
// HTTP-stream transport by its own means.
class connectionTransport {
 public:
  virtual ~connectionTransport() = default;
  virtual platform::Status Close(int code, std::string_view reason) = 0;
  virtual platform::Status CloseNow() = 0;
  virtual platform::Result<platform::websocket::Message> Read(const platform::Context& ctx) = 0;
  virtual platform::Status Write(const platform::Context& ctx, MessageType type, std::string_view data) = 0;
};

struct connection {
  std::shared_ptr<connectionTransport> transport;
  // Set for HTTP-stream connections: data frames always go out in the extended
  // form, and a deauth frame ends the connection.
  bool extendedData = false;
};

}  // namespace parlox::dgw
