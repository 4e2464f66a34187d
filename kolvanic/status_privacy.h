// Who receives a status update: the account's status privacy lists as the
// server answers them, and the default that applies when it has none.
#pragma once

#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/types/message.h"
#include "platform/base/error.h"

namespace kolvanic {

// One "contacts" list in use, listing nobody: what applies when the server
// keeps no status privacy for the account.
std::vector<types::StatusPrivacy> DefaultStatusPrivacy();

// The lists of an answer's first "privacy" child, the one marked default
// moved to the front; "user" children whose "jid" is not an address are
// skipped. A list without "type" (or with a malformed "default") fails the
// whole answer with the attribute errors. No lists give the default.
platform::Result<std::vector<types::StatusPrivacy>> parseStatusPrivacy(const binary::Node& answer);

// "sending to non-status broadcast lists is not yet supported"
extern const platform::Error ErrNonStatusBroadcast;

}  // namespace kolvanic
