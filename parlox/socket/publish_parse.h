// Turns the Keelson program of a publish response into a table.
#pragma once

#include <memory>

#include "parlox/socket/publish.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace parlox::table {
class KSTable;
}

namespace parlox::socket {

// A new table filled by running the response's program; procedures not named
// in "sp" yield no rows. An unreadable "payload" gives the reading error.
platform::Result<std::shared_ptr<table::KSTable>> ParsePublishResponse(const platform::Context& ctx,
                                                                       const PublishResponseData& data);

}  // namespace parlox::socket
