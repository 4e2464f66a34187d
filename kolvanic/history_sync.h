// History sync: the queue of notifications waiting for their download and
// the inflating and parsing of their blobs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace OXE2E {
class HistorySyncNotification;
}
namespace OXHistorySync {
class HistorySync;
}

namespace kolvanic {

inline constexpr size_t HistorySyncQueueSize = 32;
// How long the history-sync loop waits for a notification before it ends.
inline constexpr auto HistorySyncIdleTimeout = std::chrono::seconds(60);
// "history sync blob inflates past the limit"
extern const platform::Error ErrHistorySyncTooLarge;
// Inflates a zlib stream of at most `limit` bytes.
platform::Result<std::string> inflateHistorySync(std::string_view compressed, size_t limit);
// Inflates and parses a history-sync blob.
platform::Result<std::shared_ptr<OXHistorySync::HistorySync>> parseHistorySyncBlob(std::string_view compressed,
                                                                                  size_t limit);
using HistorySyncNotificationPtr = std::shared_ptr<const OXE2E::HistorySyncNotification>;
// The app-state collections a key share fetches, in order.
inline constexpr std::array<std::string_view, 5> AppStateKeyShareCollections = {
    "critical_block", "critical_unblock_low", "regular_high", "regular", "regular_low"};

}  // namespace kolvanic
