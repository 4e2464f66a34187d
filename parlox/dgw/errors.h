// The gateway client's fixed error values, for every file of the package.
#pragma once

#include "platform/base/error.h"

namespace parlox::dgw {

extern const platform::Error ErrSocketAlreadyOpen;    // "dgw: socket is already open"
extern const platform::Error ErrSocketNotOpen;        // "dgw: socket is not open"
extern const platform::Error ErrFailedToDial;         // "dgw: failed to dial socket"
extern const platform::Error ErrExhaustedStreamIDs;   // "dgw: exhausted stream IDs"
extern const platform::Error ErrPongTimeout;          // "dgw: pong timeout"
extern const platform::Error ErrUnauthorized;         // "dgw: unauthorized"

// Reads and writes on an HTTP-stream connection after it was closed fail with this.
extern const platform::Error ErrConnectionClosed;  // "use of closed network connection"

extern const platform::Error ErrAckTimedOut;             // "dgw: ack timed out"
extern const platform::Error ErrStreamAlreadyClosed;     // "dgw: stream already closed"
extern const platform::Error ErrStreamClosedBeforeAck;   // "dgw: stream closed before ack"
extern const platform::Error ErrDataReceiveTimedOut;     // "dgw: oneoffstream: data receive timed out"

}  // namespace parlox::dgw
