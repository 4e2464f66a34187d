// ConversationList: the sidebar's conversation list without its widgets. It
// turns the store's chats (or its message requests) into rows by the filter
// and the search text, keeps its table in step with the store's change
// stream (a new filter, tab or search and the first rows reload in full;
// under an unchanged list a delivery's chats are moved, added and taken out
// by identity, in O(log n) each to find their places, many of them merged
// into the order in one pass, and the table is told the span of rows that
// changed once; the rows end as the full rebuild would make them), keeps and
// reports the selected chat, asks for more chats near the end, shows the
// restore banner and a loading row when the web importers ask for them, and
// carries out the row menu's thread actions. The table is a ListTable (the
// GTK view, or a stand-in in tests and benchmarks). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/sidebar/list_rules.h"
#include "app/sidebar/row_order.h"
#include "platform/base/error.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/env.h"

namespace app::store {
class ChatStore;
}  // namespace app::store
namespace platform::defaults {
class Defaults;
}

namespace app::sidebar {

// What the list asks of its table. Table rows are indexes into the row IDs,
// which the table reads through the list (tableRowID) when told they changed.
class ListTable {
 public:
  virtual ~ListTable() = default;
  // The search field's text as typed.
  virtual std::string searchText() const = 0;
  virtual void clearSearchText() = 0;
  // Gives up the keyboard focus of the search field.
  virtual void leaveSearchField() = 0;
  virtual void showRequestsHeader(bool shown, RequestList tab) = 0;
  virtual bool isInWindow() const = 0;
  // Whether the rows leave part of the sidebar empty (the view is at least as tall as the rows).
  virtual bool rowsLeaveRoom() const = 0;
  // Every row replaced (a new list): the rows that stay keep their items.
  virtual void reloadAll() = 0;
  // The table rows at [first, first + removed) are now the rows at
  // [first, first + added); the rows before and after are the same rows, in
  // the same order. One change of the table's model, however many rows
  // moved, came or went in the span.
  virtual void rowsChanged(size_t first, size_t removed, size_t added) = 0;
  // Shows the current contents in the rows on screen (and in the row of `tableRow` alone).
  virtual void reloadVisibleRows() = 0;
  // Shows the current contents of these chats in their rows, the others
  // left as they are (a delivery: its chats are the ones that changed).
  virtual void reloadRowsOf(const std::set<std::string>& chatIDs) = 0;
  virtual void reloadRow(size_t tableRow) = 0;
  virtual void selectRow(size_t tableRow) = 0;
  virtual void scrollToRow(size_t tableRow) = 0;
};

// What the list reads of the web importers (the chat-list importer and the
// history importer); their owner tells the list when they change.
class WebImporters {
 public:
  virtual ~WebImporters() = default;
  // How many chats the web chat list has listed; 0 while it lists none.
  virtual int64_t listedChats() const = 0;
  // An import stage is running and it is loading more chats.
  virtual bool isLoadingMoreChats() const = 0;
  virtual void loadMoreChats() = 0;
  virtual bool isRestoreNeeded() const = 0;
  // Published by the owner: listedChats changed; the importers' activity changed.
  platform::mainloop::Subject<> listedChatsChanged;
  platform::mainloop::Subject<> activityChanged;
};

class ConversationList {
 public:
  struct Options {
    store::ChatStore* store = nullptr;            // required
    platform::defaults::Defaults* defaults = nullptr;  // keeps the filter; not kept when null
    WebImporters* importers = nullptr;            // nothing listed or to restore when null
  };
  static constexpr std::chrono::seconds kLoadPause{2};
  static constexpr double kLoadMoreMargin = 400;
  static constexpr size_t kLoadMoreMinRows = 11;
  // A delivery of more chats than this updates the rows by one merge of the
  // changed chats into the order, instead of one by one.
  static constexpr size_t kMaxRowSteps = RowOrder::kStepwiseChanges;

  ConversationList(platform::mainloop::Env& env, Options options);
  ~ConversationList();
  ConversationList(const ConversationList&) = delete;
  ConversationList& operator=(const ConversationList&) = delete;

  // Connects the table, subscribes to the store and builds the rows.
  void attach(ListTable* table);

  // Told the new selection (always by selectConversation, once by the automatic first selection).
  std::function<void(const std::optional<std::string>&)> onSelect;
  std::function<void()> onFilterChanged;
  std::function<void(const std::string&)> onOpenInWindow;

  // ---- state ----
  ConversationFilter filter() const { return filter_; }
  RequestList requestTab() const { return requestTab_; }
  const std::set<RequestList>& requestsExhausted() const { return requestsExhausted_; }
  // The number of chat rows and the thread IDs of them, in table order.
  size_t rowCount() const { return rows_.size(); }
  // The rows' index is made whole (see indexRowsLater); the rows in it.
  bool rowsIndexed() const { return rows_.indexed(); }
  size_t indexedRows() const { return rows_.indexedRows(); }
  static constexpr size_t kIndexSlice = 8192;
  std::vector<std::string> rows() const { return rows_.ids(); }
  // The chat of a row as the store has it now.
  std::optional<Conversation> conversationAt(size_t index) const;
  std::optional<size_t> indexOf(const std::string& threadID) const;
  // The identities of all table rows (banner, chats, loading row).
  std::vector<std::string> rowIDs() const;
  size_t tableRowCount() const { return rows_.size() + (showsRestoreBanner_ ? 1 : 0) + (showsLoadingRow_ ? 1 : 0); }
  // The identity of a table row (below tableRowCount()).
  std::string_view tableRowID(size_t tableRow) const;
  // The table row of an identity (a chat's, the banner's, the loading row's).
  std::optional<size_t> tableRowOf(std::string_view id) const;
  // The table row's slot for the table's item of it, which moves with the row.
  void** tableRowSlot(size_t tableRow);
  const std::optional<std::string>& selectedID() const { return selectedID_; }
  bool isLoadingMore() const { return isLoadingMore_; }
  bool showsRestoreBanner() const { return showsRestoreBanner_; }
  bool showsLoadingRow() const { return showsLoadingRow_; }

  // ---- input ----
  void setFilter(ConversationFilter filter);  // sets it and runs filterChanged()
  void filterChanged();
  void setRequestTab(RequestList tab);
  void selectConversation(const std::string& threadID);
  void selectRow(size_t index);  // index into rows()
  void moveSelection(int delta);
  // The table's selection changed (none: nothing, or a row that is no chat).
  void tableSelectionChanged(std::optional<size_t> tableRow);
  void searchChanged() { reloadRows(); }
  // Escape in the search field.
  void searchCancelled();
  void doubleClicked(size_t tableRow);
  // The visible part's lower edge and the rows' height, on every scroll.
  void scrolled(double visibleMaxY, double tableHeight);
  void listedChatsChanged() { reloadRows(); }
  void updateLoadingRow();
  void updateRestoreBanner();
  void reloadRows();
  void loadMoreRequests();

  // ---- cells and menu ----
  // The chat of a table row; none for the banner, the loading row or past the end.
  std::optional<size_t> rowIndex(size_t tableRow) const;
  size_t tableRow(size_t rowIndex) const { return rowIndex + (showsRestoreBanner_ ? 1 : 0); }
  bool isUnread(const Conversation& c) const;
  bool isTyping(const Conversation& c) const;
  std::optional<std::string> myID() const;

  // ---- thread actions (on the menu's copy of the chat) ----
  void toggleUnread(const Conversation& c);
  void toggleMute(const Conversation& c);
  // The request of a confirmed action (block, delete, leave) or of archive.
  platform::mainloop::Task<platform::Status> run(MenuAction action, Conversation c);
  // Sends the new name when renamedGroupName gives one; true when it did.
  bool rename(const Conversation& c, std::string_view typed);

  store::ChatStore& store() { return store_; }

 private:
  void handleStoreChange(const auto& change);
  // Updates the rows of the chats the store's delivery names, when that is
  // possible under the list shown; false when the rows must be rebuilt.
  bool updateChangedRows();
  // What follows every update of the rows: loading more, the automatic
  // first selection and the table's selection.
  void rowsUpdated(const ListInputs& in);
  // Makes the rows' index in low-priority idle slices of kIndexSlice rows,
  // so that the first delivery after a rebuild does not make all of it.
  void indexRowsLater();
  platform::mainloop::Subscription importersListed_, importersActivity_;
  void updateRequestsHeader();
  void loadMoreIfNeeded(bool reachesEnd);
  platform::mainloop::Task<> loadMoreChatsTask();
  platform::mainloop::Task<> loadRequestsTask(RequestList tab, bool more);
  platform::mainloop::Task<> loadMoreRequestsTask(RequestList tab, size_t countBefore);
  size_t requestCount(RequestList tab) const;
  ListInputs inputs(std::string searchText) const;

  Options options_;
  store::ChatStore& store_;
  platform::mainloop::Env& env_;
  ListTable* table_ = nullptr;

  ConversationFilter filter_ = ConversationFilter::all;
  RequestList requestTab_ = RequestList::mayKnow;
  std::set<RequestList> requestsExhausted_;
  RowOrder rows_;
  std::optional<std::string> selectedID_;
  bool didAutoSelect_ = false;
  bool isLoadingMore_ = false;
  bool showsRestoreBanner_ = false;
  std::string shownList_;
  // What the rows were last made from beyond the list key: the selection
  // (the unread list keeps the selected chat), the cut of the source list
  // and its length.
  std::optional<std::string> rowsSelection_;
  size_t rowsLimit_ = 0, rowsSourceSize_ = 0;
  bool showsLoadingRow_ = false;
  // The table's slots of the banner's and the loading row's items (see tableRowSlot).
  void* bannerSlot_ = nullptr;
  void* loadingSlot_ = nullptr;
  bool applying_ = false;  // the table's selection follows the list, not the person
  double lastVisibleMaxY_ = 0, lastTableHeight_ = 0;
  platform::mainloop::Subscription changes_;
  std::set<platform::mainloop::Env::Id> pauses_;
  std::optional<platform::mainloop::Env::Id> indexing_;
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::sidebar
