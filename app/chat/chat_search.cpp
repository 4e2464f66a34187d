// Find in Chat: the search bar, the search of the shown chat's messages with
// older history fetched while searching, and the results shown in place of
// the chat's rows.
#include "app/chat/chat_search_bar.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/search_session.h"
#include "app/store/chat_store.h"

namespace app::chat {

void ChatViewController::showSearch() {
  if (!threadID_) return;
  searchRevealer_.set_visible(true);
  // A widget without a window cannot take the keyboard focus, so the grab waits for a pane that
  // has one; the bar is revealed either way.
  if (window()) searchBar_->searchField().grab_focus();
  // Typing replaces the previous search text.
  searchBar_->searchField().select_region(0, -1);
}

// Cancels the pending timer and the running search before looking at the text, so each edit
// replaces the one before. Text that trims to nothing restores the chat's own rows at once,
// without the wait.
void ChatViewController::search(const std::string& text) {
  if (searchWait_) env_.cancel(searchWait_);
  searchWait_ = 0;
  searchTasks_.CancelAll();
  std::string trimmed = trimmedSearchText(text);
  if (!threadID_ || trimmed.empty()) {
    searchResults.reset();
    shownThreadID.reset();
    searchBar_->statusLabel().set_text("");
    reloadRows(true);
    return;
  }
  // Only a text left unchanged for the wait is searched.
  searchWait_ = env_.after(SearchSession::kWait, [this, thread = *threadID_, trimmed] {
    searchWait_ = 0;
    runSearch(thread, trimmed);
  });
}

void ChatViewController::runSearch(const std::string& threadID, const std::string& text) {
  // The lambda is a coroutine and captures nothing: its closure dies when this statement ends,
  // while parameters are kept in the coroutine's frame across each co_await.
  searchTasks_.Spawn([](ChatViewController* self, SearchSession session) -> platform::mainloop::Task<> {
    while (true) {
      auto request = self->store_.searchMessages(session.threadID(), session.text(), SearchSession::kLimit);
      auto page = co_await request;
      // The shown chat may have changed during the wait; a page for the earlier one must not
      // replace the current rows.
      if (!page || self->threadID_ != session.threadID()) co_return;
      const SearchSession::PageStep step = session.page(page->hasMore);
      // Matches found so far are shown before older history is fetched, and each later page
      // replaces the whole list.
      self->showSearchResults(std::move(page->messages), step.searchingOlder);
      if (!step.fetchOlder) co_return;
      auto fetch = self->store_.fetchOlder(session.threadID());
      auto answer = co_await fetch;
      if (!session.fetched(answer ? std::optional(answer->fetched) : std::nullopt)) co_return;
    }
  }(this, SearchSession(threadID, text)));
}

void ChatViewController::showSearchResults(std::vector<model::ChatMessage> messages, bool searchingOlder) {
  searchBar_->statusLabel().set_text(searchStatusText(messages.size(), searchingOlder));
  searchResults = std::move(messages);
  shownThreadID.reset();
  reloadRows(true);
}

void ChatViewController::closeSearch() {
  if (searchWait_) env_.cancel(searchWait_);
  searchWait_ = 0;
  searchTasks_.CancelAll();
  searchResults.reset();
  shownThreadID.reset();
  searchBar_->clear();
  searchRevealer_.set_visible(false);
}

void ChatViewController::endSearch() {
  // Read before closeSearch(), which resets the results and leaves the rows as they are; a reload
  // is needed only if results were shown.
  const bool shown = searchResults.has_value();
  closeSearch();
  if (shown) reloadRows(true);
  composer_->textWidget().grab_focus();
}

}  // namespace app::chat
