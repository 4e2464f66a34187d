/*
 * Holds at most one draft per thread and never an empty one, so the size counts threads with text.
 */
#include "app/chat/drafts.h"

#include <utility>

namespace app::chat {

void Drafts::save(const std::string& threadID, ComposerText text) {
  if (text.text.empty()) {
    drafts_.erase(threadID);
    return;
  }
  drafts_.insert_or_assign(threadID, std::move(text));
}

std::optional<ComposerText> Drafts::find(const std::string& threadID) const {
  auto it = drafts_.find(threadID);
  if (it == drafts_.end()) return std::nullopt;
  // A copy, so later saves don't change it.
  return it->second;
}

void Drafts::remove(const std::string& threadID) {
  drafts_.erase(threadID);
}

void Drafts::clear() {
  drafts_.clear();
}

}  // namespace app::chat
