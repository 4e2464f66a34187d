// The account's privacy settings as a "privacy" node states them.
#pragma once

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "kolvanic/types/message.h"

namespace kolvanic {

// Sets the settings of the "category" children of a "privacy" node; the
// event's flags say which were present. Unknown names are ignored.
events::PrivacySettings parsePrivacySettings(const binary::Node& privacyNode, types::PrivacySettings& settings);

}  // namespace kolvanic
