// Retries: the limits of resends and of retry receipts, the rows of the
// retry store, and the hooks a resend asks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kolvanic/internal/recent_message_ring.h"
#include "kolvanic/events/events.h"
#include "kolvanic/types/jid.h"
#include "platform/base/error.h"

namespace OXE2E {
class Message;
}

namespace kolvanic {

inline constexpr auto RetryStoreClearInterval = std::chrono::hours(12);
// A device gets at most 9 resends of one message; a session is rebuilt for
// later retries at most once an hour.
inline constexpr int64_t IncomingRetryLimit = 10;
inline constexpr auto SessionRecreateInterval = std::chrono::hours(1);
// Message IDs whose retry receipts are counted; how long a request to the
// phone waits for the message to be decrypted after all.
inline constexpr size_t MessageRetriesKept = 1024;
inline constexpr auto RequestFromPhoneDelay = std::chrono::seconds(5);
// A retry-store row: "dv" is an encoded MessageApplication, "ox" an encoded
// message of the other format; other formats are errors.
platform::Result<RecentMessage> parseRecentMessage(std::string_view format, std::string_view payload);

// Asked before a resend with (receipt, message ID, retry number, the
// message of the other format or null); false cancels the resend.
using PreRetryHook = std::function<bool(const events::Receipt&, const std::string&, int64_t,
                                        std::shared_ptr<const OXE2E::Message>)>;
// Asked when the ring does not have a message and the retry store is off:
// (requester, chat, message ID) → the message or none.
using MessageForRetryHook =
    std::function<std::optional<RecentMessage>(const types::JID&, const types::JID&, const std::string&)>;

}  // namespace kolvanic
