/*
 * Decides which chats a filter takes and turns stored values into filters. Stored text is parsed
 * by storedFilter and then range-checked by filterFromRaw, so the valid range is kept in one
 * place. The functions hold no state: matches judges a chat from its fields and the map of unseen
 * reactions passed in.
 */
#include "app/model/conversation_filter.h"

#include <charconv>

namespace app::model {

std::optional<ConversationFilter> filterFromRaw(int64_t raw) {
  // The bounds are the lowest and highest enumerator; a new filter must raise the upper one, or
  // its stored value falls back to `all`.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<ConversationFilter>(raw);
}

ConversationFilter storedFilter(const std::optional<std::string>& json) {
  if (!json) return ConversationFilter::all;
  int64_t raw = 0;
  const char* end = json->data() + json->size();
  auto [p, ec] = std::from_chars(json->data(), end, raw);
  // from_chars stops at the first character that does not fit: "4.5" gives 4 with p at the dot, so
  // p != end rejects it.
  if (ec != std::errc() || p != end) return ConversationFilter::all;
  return filterFromRaw(raw).value_or(ConversationFilter::all);
}

bool matches(ConversationFilter filter, const Conversation& c, const std::map<std::string, int64_t>& unseenReactions) {
  if (filter == ConversationFilter::requests) return c.requestList.has_value();
  // Must come before the switch, whose cases do not look at requestList; without it a request with
  // unread messages would appear under `unread`.
  if (c.requestList) return false;
  switch (filter) {
    case ConversationFilter::all:
      return true;
    case ConversationFilter::unread:
      // Presence of the id is enough; the number stored with it is not read.
      return c.unreadCount > 0 || (!unseenReactions.empty() && unseenReactions.contains(c.id));
    case ConversationFilter::messages:
      return !c.isGroup && !c.isMarketplace;
    case ConversationFilter::groups:
      return c.isGroup && !c.isMarketplace;
    case ConversationFilter::marketplace:
      return c.isMarketplace;
    // Already answered at the top; the case keeps the switch complete.
    case ConversationFilter::requests:
      break;
  }
  return false;
}

}  // namespace app::model
