// The core's fixed error values, for every file of the package.
#pragma once

#include "platform/base/error.h"

namespace core {

// "not connected": no protocol client (or no registered encrypted device).
extern const platform::Error ErrNotConnected;
// The operation belongs to a feature that this build does not have yet.
extern const platform::Error ErrNotAvailable;
// A method result that cannot be written as JSON; such a result is dropped.
extern const platform::Error ErrUnwritableResult;

}  // namespace core
