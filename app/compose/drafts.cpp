/*
 * Keeps one entry per thread whose stamp outlives its text, so a removal is remembered and a late
 * save of an older edit cannot bring the draft back. Removal goes through save() with an empty
 * text.
 */
#include "app/compose/drafts.h"

#include <algorithm>
#include <utility>

namespace app::compose {

bool Drafts::save(const std::string& threadID, ComposerText text, std::optional<uint64_t> editedAt) {
  const uint64_t at = editedAt ? *editedAt : stamp();
  lastStamp_ = std::max(lastStamp_, at);
  Entry& entry = drafts_[threadID];
  // An equal stamp passes, so one edit can be saved twice. A new entry has stamp 0 and accepts
  // any.
  if (at < entry.editedAt) return false;
  entry.editedAt = at;
  if (text.text.empty()) {
    entry.text.reset();
  } else {
    entry.text = std::move(text);
  }
  return true;
}

std::optional<ComposerText> Drafts::find(const std::string& threadID) const {
  auto it = drafts_.find(threadID);
  if (it == drafts_.end()) return std::nullopt;
  return it->second.text;
}

uint64_t Drafts::editedAt(const std::string& threadID) const {
  auto it = drafts_.find(threadID);
  return it == drafts_.end() ? 0 : it->second.editedAt;
}

void Drafts::remove(const std::string& threadID) { save(threadID, {}); }

void Drafts::clear() { drafts_.clear(); }

size_t Drafts::size() const {
  return size_t(std::ranges::count_if(drafts_, [](const auto& e) { return e.second.text.has_value(); }));
}

}  // namespace app::compose
