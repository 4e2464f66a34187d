// The conversation list's filters and which chats each takes, shared by the
// sidebar (its list and filter menu) and the views that show or count chats
// by filter. The raw value is the stored default and the filter menu's tag.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/model/chat.h"

namespace app::model {

enum class ConversationFilter { all = 0, messages = 1, marketplace = 2, groups = 3, requests = 4, unread = 5 };

// The filters in their menu order.
inline constexpr std::array kAllFilters{ConversationFilter::all,    ConversationFilter::unread,
                                        ConversationFilter::messages, ConversationFilter::groups,
                                        ConversationFilter::marketplace, ConversationFilter::requests};

// The filter of a raw value: 0 to 5, none otherwise.
std::optional<ConversationFilter> filterFromRaw(int64_t raw);
// The filter of the stored default's JSON text: `all` when missing, not an
// integer, or out of range.
ConversationFilter storedFilter(const std::optional<std::string>& json);

// Whether a chat belongs to the filter. A message request belongs to
// `requests` only; `unread` also takes a chat with an unseen reaction.
bool matches(ConversationFilter filter, const Conversation& c, const std::map<std::string, int64_t>& unseenReactions);

}  // namespace app::model
