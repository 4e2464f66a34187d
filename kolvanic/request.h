// Info queries: what one asks and how long it waits by default.
#pragma once

#include <chrono>
#include <string>

#include "kolvanic/binary/node.h"
#include "kolvanic/types/jid.h"

namespace kolvanic {

// One info query.
struct IQRequest {
  std::string Namespace;
  std::string Type;
  types::JID To;      // left out when it has no server
  types::JID Target;  // left out when it has no server
  std::string ID;     // generated when empty
  std::string SmaxID;
  binary::NodeContent Content;
  std::chrono::nanoseconds Timeout{0};  // 0: 75 s
  bool NoRetry = false;
};

inline constexpr auto DefaultRequestTimeout = std::chrono::seconds(75);

}  // namespace kolvanic
