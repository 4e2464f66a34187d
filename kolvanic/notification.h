// Parsers of server notifications that give one event each.
#pragma once

#include <optional>
#include <string_view>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "platform/base/error.h"

namespace kolvanic {

// A "mediaretry" notification as its event.
platform::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);
// The event of a "mex" notification's JSON update; none when it names no known change.
platform::Result<std::optional<events::Event>> parseMexUpdate(std::string_view json,
                                                                     const types::MexNotificationData& mex);

}  // namespace kolvanic
