// A call manager for tests: records the calls asked for.
#pragma once

#include <string>
#include <vector>

#include "app/cells/call_card_view.h"

namespace app::cells {

class MemoryCallManager : public CallManager {
 public:
  struct Started {
    std::string threadID;
    bool isVideo = false;
    bool operator==(const Started&) const = default;
  };
  void startCall(const std::string& threadID, bool isVideo) override { started.push_back({threadID, isVideo}); }
  std::vector<Started> started;
};

}  // namespace app::cells
