// Receipts: what parsing a "receipt" node gives.
#pragma once

#include <optional>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "platform/base/error.h"

namespace kolvanic {

// What parsing a "receipt" node gives: the receipt, the "participants"
// children of a grouped receipt (empty otherwise), or the error.
struct ParsedReceipt {
  events::Receipt receipt;
  std::vector<binary::Node> grouped;
  std::optional<platform::Error> err;
};

}  // namespace kolvanic
