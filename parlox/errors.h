// The protocol client's fixed error values, for every file of the package.
#pragma once

#include "platform/base/error.h"

namespace parlox {

// "client is nil": every operation called without a client.
extern const platform::Error ErrClientIsNil;
// "failed to ensure db 1 is synced": the connect-time sync failed; wraps the sync's error.
extern const platform::Error ErrEnsureDB1Synced;

}  // namespace parlox
