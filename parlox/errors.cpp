/*
 * Gives the two extern error values their single definition and message text.
 */
#include "parlox/errors.h"

namespace parlox {

const platform::Error ErrClientIsNil = platform::Error::Sentinel("client is nil");
const platform::Error ErrEnsureDB1Synced = platform::Error::Sentinel("failed to ensure db 1 is synced");

}  // namespace parlox
