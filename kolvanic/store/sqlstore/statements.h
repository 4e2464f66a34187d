// Statements that the key store prepares once for all containers.
#pragma once

#include "platform/sql/query.h"

namespace kolvanic::store::sqlstore {

// Multi-row upserts of contact names and of redacted phones: the owner is
// the shared parameter $1, each row adds its own. A malformed statement is a
// bug in the program and throws.
const platform::sql::MassInsertBuilder& ContactNamesInsert();
const platform::sql::MassInsertBuilder& RedactedPhonesInsert();

}  // namespace kolvanic::store::sqlstore
