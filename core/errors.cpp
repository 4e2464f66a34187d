/*
 * Defines once the three fixed error values that the header declares, each with the text it
 * carries.
 */
#include "core/errors.h"

namespace core {

const platform::Error ErrNotConnected = platform::Error::Sentinel("not connected");
const platform::Error ErrNotAvailable = platform::Error::Sentinel("not available yet");
const platform::Error ErrUnwritableResult = platform::Error::Sentinel("result cannot be written as JSON");

}  // namespace core
