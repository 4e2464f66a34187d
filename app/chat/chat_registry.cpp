// The live chat panes and the hooks the services ask them through.
#include <algorithm>

#include "app/chat/chat_view_controller.h"
#include "platform/ui/input_activity.h"

namespace app::chat {

std::vector<ChatViewController*>& ChatViewController::registry() {
  static std::vector<ChatViewController*> live;
  return live;
}

std::vector<ChatViewController*> ChatViewController::all() { return registry(); }

void ChatViewController::reloadChats(const std::string& threadID) {
  // A reload may free nothing but the loop works on a copy all the same.
  for (auto* pane : all()) {
    if (pane->threadID() == threadID) pane->reloadRows(false);
  }
}

bool ChatViewController::isThreadVisible(const std::string& threadID) {
  return std::ranges::any_of(registry(), [&](ChatViewController* pane) {
    return pane->threadID() == threadID && pane->isVisible() && pane->input().idleTime() <= kIdleLimit;
  });
}

bool ChatViewController::isChatShown(const std::string& threadID) {
  return std::ranges::any_of(registry(), [&](ChatViewController* pane) { return pane->threadID() == threadID; });
}

}  // namespace app::chat
