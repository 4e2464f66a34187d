/*
 * Gives the package's extern error values their single definition and message text, so that every
 * source including the header refers to the same objects.
 */
#include "kolvanic/store/sqlstore/errors.h"

namespace kolvanic::store::sqlstore {

const platform::Error ErrDatabaseClosed = platform::Error::Sentinel("database is closed");
const platform::Error ErrForeignKeysDisabled = platform::Error::Sentinel("foreign keys are not enabled");
const platform::Error ErrDeviceIDMustBeSet =
    platform::Error::Sentinel("device JID must be known before accessing database");
const platform::Error ErrInvalidLength = platform::Error::Sentinel("database returned byte array with illegal length");

}  // namespace kolvanic::store::sqlstore
