/*
 * Gives the package's error constants their one definition. The include is needed for linking: a
 * namespace-scope const has internal linkage unless an extern declaration, here the header's,
 * comes first.
 */
#include "parlox/dgw/errors.h"

namespace parlox::dgw {

using platform::Error;

const Error ErrSocketAlreadyOpen = Error::Sentinel("dgw: socket is already open");
const Error ErrSocketNotOpen = Error::Sentinel("dgw: socket is not open");
const Error ErrFailedToDial = Error::Sentinel("dgw: failed to dial socket");
const Error ErrExhaustedStreamIDs = Error::Sentinel("dgw: exhausted stream IDs");
const Error ErrPongTimeout = Error::Sentinel("dgw: pong timeout");
const Error ErrUnauthorized = Error::Sentinel("dgw: unauthorized");

// The only text here without the "dgw: " prefix, so a match on that prefix misses it.
const Error ErrConnectionClosed = Error::Sentinel("use of closed network connection");

const Error ErrAckTimedOut = Error::Sentinel("dgw: ack timed out");
const Error ErrStreamAlreadyClosed = Error::Sentinel("dgw: stream already closed");
const Error ErrStreamClosedBeforeAck = Error::Sentinel("dgw: stream closed before ack");
const Error ErrDataReceiveTimedOut = Error::Sentinel("dgw: oneoffstream: data receive timed out");

}  // namespace parlox::dgw
