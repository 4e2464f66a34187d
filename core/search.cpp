/*
 * Folds the trimmed query once and each candidate text the same way, so matching is a plain
 * substring test over the thread's messages in the store's order.
 */
#include "core/search.h"

#include "core/store_internal.h"
#include "platform/text/text.h"

namespace core {

std::string searchFold(std::string_view text) {
  auto stripped = platform::text::StripAccents(text);
  return platform::text::SimpleLower(stripped ? std::string_view(*stripped) : text);
}

std::vector<messageRow> searchMessageRows(Store& store, const std::string& threadID, const std::string& query,
                                          int64_t limit) {
  std::string q = searchFold(storeimpl::TrimUnicodeSpace(query));
  std::vector<messageRow> matches;
  if (q.empty()) return matches;
  for (auto& m : store.AllMessages(threadID)) {
    if (m.IsSystem || m.IsUnsent) continue;
    if (searchFold(m.Text).find(q) == std::string::npos) continue;
    matches.push_back(std::move(m));
  }
  // Matches come oldest first, so cutting from the front leaves the newest: 5 matches with a limit
  // of 2 lose the first 3.
  if (limit > 0 && matches.size() > static_cast<size_t>(limit)) {
    matches.erase(matches.begin(), matches.end() - limit);
  }
  return matches;
}

}  // namespace core
