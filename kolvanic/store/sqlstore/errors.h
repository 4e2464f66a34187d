// The key store's fixed error values, for every file of the package.
#pragma once

#include "platform/base/error.h"

namespace kolvanic::store::sqlstore {

// "database is closed"
extern const platform::Error ErrDatabaseClosed;
// "foreign keys are not enabled": Upgrade refuses a SQLite connection without them.
extern const platform::Error ErrForeignKeysDisabled;
// "device JID must be known before accessing database"
extern const platform::Error ErrDeviceIDMustBeSet;
// "database returned byte array with illegal length"
extern const platform::Error ErrInvalidLength;

}  // namespace kolvanic::store::sqlstore
