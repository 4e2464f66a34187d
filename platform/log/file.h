// A log file that stays bounded: appended to (created with mode 0600), begun
// anew once it holds `rotateBytes` (0: never), the lines before kept in its
// path with ".1" appended (replacing an older one). Lines below `fileLevel`
// are left out of the file; the logger still makes records from debug level
// up, so that hooks (call records) see them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/log/log.h"

namespace platform::log {

Result<Logger> OpenLogFile(const std::string& path, Level fileLevel, uint64_t rotateBytes);

}  // namespace platform::log
