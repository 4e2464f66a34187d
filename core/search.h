// Message search within one chat, ignoring letter case and accents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.h"
#include "core/store.h"

namespace core {

// NFD, nonspacing marks removed, NFC (the input unchanged if that fails), then
// simple lower-casing: "Crème Brûlée" -> "creme brulee".
std::string searchFold(std::string_view text);

// The thread's stored messages that are neither system messages nor unsent and
// whose folded text contains the folded, trimmed query; oldest first. When
// limit > 0 only the newest `limit` matches remain. An empty query matches nothing.
std::vector<messageRow> searchMessageRows(Store& store, const std::string& threadID, const std::string& query,
                                          int64_t limit);


}  // namespace core
