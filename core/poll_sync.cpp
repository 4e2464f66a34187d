// Polls of the service: the card message of each poll, voters from cards,
// poll tables, detail fetches, and creating and voting.
#include <array>

#include "core/attachments.h"
#include "core/core.h"
#include "core/ingest.h"
#include "core/store.h"
#include "parlox/table/table.h"

namespace core {

void Core::setPollCard(const std::string& pollID, const std::string& messageID, int64_t time, changeSet& cs) {
  const std::string key = "pollcard:" + pollID;
  const std::string current = store_->Get(key);
  if (current == messageID) return;
  if (!current.empty()) {
    // The poll shows on the earliest message that refers to it.
    auto stored = store_->GetMessage(current);
    if (stored && stored->Timestamp <= time) return;
    if (stored) cs.message(current);  // it loses the poll
  }
  store_->Set(key, messageID);
}

void Core::pollChanged(const std::string& pollID, changeSet& cs) {
  if (auto card = store_->Get("pollcard:" + pollID); !card.empty()) cs.message(card);
}

void Core::setCardVoters(const std::string& pollID, const parlox::table::WrappedXMA& card, changeSet& cs) {
  const auto& x = *card.KSInsertXmaAttachment;
  const std::string key = "pollvoters:" + pollID;
  if (decimalValue(store_->Get(key)).value_or(0) >= x.TimestampMs) return;
  struct item {
    int64_t id;
    const std::string& fallbackList;
    int64_t total;
  };
  const std::array<item, 3> items = {{{x.ListItemId1, x.ListItemContactUrlFallbackList1, x.ListItemTotalCount1},
                                      {x.ListItemId2, x.ListItemContactUrlFallbackList2, x.ListItemTotalCount2},
                                      {x.ListItemId3, x.ListItemContactUrlFallbackList3, x.ListItemTotalCount3}}};
  for (const auto& it : items) {
    if (it.id == 0) continue;
    auto ids = voterIDs(it.fallbackList);
    // Only a complete list names every voter.
    if (static_cast<int64_t>(ids.size()) != it.total) continue;
    store_->SetOptionVoters(pollID, std::to_string(it.id), ids, x.TimestampMs);
  }
  store_->Set(key, std::to_string(x.TimestampMs));
  pollChanged(pollID, cs);
}

}  // namespace core
