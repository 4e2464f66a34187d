// In-memory web importers for the sidebar's tests.
#pragma once

#include <cstdint>

#include "app/sidebar/conversation_list.h"

namespace app::sidebar {

// In-memory importers: nothing listed, nothing to restore, until set.
class MemoryWebImporters : public WebImporters {
 public:
  int64_t listed = 0;
  bool loadingMore = false;
  bool restoreNeeded = false;
  int loadMoreCalls = 0;
  int64_t listedChats() const override { return listed; }
  bool isLoadingMoreChats() const override { return loadingMore; }
  void loadMoreChats() override { ++loadMoreCalls; }
  bool isRestoreNeeded() const override { return restoreNeeded; }
};

}  // namespace app::sidebar
