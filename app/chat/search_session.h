// One search in a chat, without widgets: the text as searched, and the
// decisions of its loop. The core searches only the messages stored here;
// while it says older history exists, the chat fetches older pages one after
// the other and searches again after each, until a fetch brings nothing or
// 50 fetches were made. Also the status texts of the search bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::chat {

// The text without white space and line breaks (Unicode's) at either end.
std::string trimmedSearchText(std::string_view text);

// "No matches", "1 found" or "N found", with " · searching older…" while older pages are fetched.
std::string searchStatusText(size_t count, bool searchingOlder);

class SearchSession {
 public:
  // Each change of the text waits this long before it is searched.
  static constexpr std::chrono::milliseconds kWait{250};
  static constexpr int64_t kLimit = 500;
  static constexpr int kMaxFetches = 50;

  SearchSession(std::string threadID, std::string text) : threadID_(std::move(threadID)), text_(std::move(text)) {}

  const std::string& threadID() const { return threadID_; }
  const std::string& text() const { return text_; }
  int fetches() const { return fetches_; }

  // What a search answer leads to: its messages are shown (with the
  // searching-older suffix when older history is fetched next), and then
  // older history is fetched, or the search ends.
  struct PageStep {
    bool searchingOlder = false;
    bool fetchOlder = false;
    bool operator==(const PageStep&) const = default;
  };
  PageStep page(bool hasMore) const;

  // A fetch of older history answered with this many new messages (none: it
  // failed). Whether to search again.
  bool fetched(std::optional<int64_t> count);

 private:
  std::string threadID_;
  std::string text_;
  int fetches_ = 0;
  bool fetchedSomething_ = true;
};

}  // namespace app::chat
