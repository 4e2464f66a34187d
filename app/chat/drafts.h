// The unsent composer texts of one account, by thread. One registry is
// shared by every chat pane (the main window's and each chat window's), so a
// draft outlives the pane it was typed in: text typed in a chat window that
// is closed comes back when the chat is shown again anywhere. It is kept in
// memory only and emptied at log-out. Main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/model/message.h"

namespace app::chat {

// The composer's content: its text and the mentions in it.
struct ComposerText {
  std::string text;
  std::vector<model::Mention> mentions;

  bool operator==(const ComposerText&) const = default;
};

class Drafts {
 public:
  // Keeps `text` as the thread's draft; an empty text removes the draft.
  void save(const std::string& threadID, ComposerText text);
  std::optional<ComposerText> find(const std::string& threadID) const;
  void remove(const std::string& threadID);
  // At log-out: no text of the account stays behind for the next one.
  void clear();
  size_t size() const { return drafts_.size(); }

 private:
  std::unordered_map<std::string, ComposerText> drafts_;
};

}  // namespace app::chat
