// The unsent composer contents of one account, by thread. One registry is
// shared by every chat pane (the main window's and each chat window's), so a
// draft outlives the pane it was typed in: what was typed or attached in a
// chat window that is closed comes back when the chat is shown again
// anywhere. Each draft carries the stamp of the edit it holds, and an older
// edit never replaces a newer one: when one chat is shown in two panes, the
// pane edited last keeps its draft. It is kept in memory only and emptied at
// log-out. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/model/message.h"

namespace app::compose {

// A file or a link chip in the composer's text, standing there as U+FFFC.
struct ComposerObject {
  enum class Kind { file, link };
  Kind kind = Kind::file;
  int64_t offset = 0;  // UTF-16 units into the text, where its U+FFFC is
  std::filesystem::path file;
  std::string url;
  bool operator==(const ComposerObject&) const = default;
};

// The composer's content: its text, the mentions in it (UTF-16 units) and,
// in a draft, the files and link chips that stand in it.
struct ComposerText {
  std::string text;
  std::vector<model::Mention> mentions;
  std::vector<ComposerObject> objects = {};

  bool operator==(const ComposerText&) const = default;
};

class Drafts {
 public:
  // A stamp for an edit made now: later edits have larger stamps.
  uint64_t stamp() { return ++lastStamp_; }

  // Keeps `text` as the thread's draft, as of the edit `editedAt` (a new
  // stamp when none); an empty text removes the draft. A draft or removal of
  // a later edit stays: the call then changes nothing and answers false.
  bool save(const std::string& threadID, ComposerText text, std::optional<uint64_t> editedAt = std::nullopt);
  std::optional<ComposerText> find(const std::string& threadID) const;
  // The stamp of the thread's last saved edit or removal (0: none).
  uint64_t editedAt(const std::string& threadID) const;
  // Removes the draft now (the text was sent).
  void remove(const std::string& threadID);
  // At log-out: no text of the account stays behind for the next one.
  void clear();
  size_t size() const;

 private:
  struct Entry {
    std::optional<ComposerText> text;  // none: removed
    uint64_t editedAt = 0;
  };
  std::unordered_map<std::string, Entry> drafts_;
  uint64_t lastStamp_ = 0;
};

}  // namespace app::compose
