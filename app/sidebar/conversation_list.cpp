/*
 * Keeps rows_, the order of the chat rows, in step with the store and has a ListTable mirror it.
 * Two paths lead there: updateChangedRows patches the order with the delivered chats, and
 * reloadRows builds it anew when a patch is not possible. Both end in rowsUpdated, which may ask
 * for more chats, makes the first selection and puts the table's selection back. Table rows are
 * chat rows shifted by one while the banner shows, with the loading row last. Until attach has
 * given a table, the rows stay empty.
 */
#include "app/sidebar/conversation_list.h"

#include <algorithm>
#include <utility>

#include "app/store/chat_store.h"
#include "app/store/services.h"
#include "platform/defaults/defaults.h"

namespace app::sidebar {

using platform::mainloop::Task;
using store::ChatStore;

ConversationList::ConversationList(platform::mainloop::Env& env, Options options)
    : options_(std::move(options)),
      store_(*options_.store),
      env_(env) {
  if (options_.defaults) filter_ = storedFilter(options_.defaults->Json(kFilterKey));
}

ConversationList::~ConversationList() {
  // Tasks go first: a load that resumed later would start another pause timer. The timers and the
  // idle callback capture this, so none may outlive the list.
  tasks_.CancelAll();
  changes_.Cancel();
  for (auto id : pauses_) env_.cancel(id);
  if (indexing_) env_.cancel(*indexing_);
}

void ConversationList::attach(ListTable* table) {
  table_ = table;
  changes_ = store_.changes.Subscribe([this](const ChatStore::Change& c) { handleStoreChange(c); });
  if (auto* imp = options_.importers) {
    importersListed_ = imp->listedChatsChanged.Subscribe([this] { listedChatsChanged(); });
    importersActivity_ = imp->activityChanged.Subscribe([this] {
      updateLoadingRow();
      updateRestoreBanner();
    });
  }
  updateRequestsHeader();
  reloadRows();
}

void ConversationList::handleStoreChange(const auto& change) {
  using K = ChatStore::Change::Kind;
  switch (change.kind) {
    // Typing changes neither the order nor which chats are listed, so one row is redrawn.
    case K::typing: {
      if (auto i = indexOf(change.id); i && table_) table_->reloadRow(tableRow(*i));
      break;
    }
    case K::conversations:
      // updateChangedRows returns false before it has changed anything, so the rebuild still
      // compares against the rows the table knows.
      if (!updateChangedRows()) reloadRows();
      break;
    case K::connection:
      reloadRows();
      break;
    case K::messages:
    case K::presence:
      break;
  }
}

ListInputs ConversationList::inputs(std::string searchText) const {
  ListInputs in;
  in.filter = filter_;
  in.requestTab = requestTab_;
  in.selectedID = selectedID_;
  in.searchText = std::move(searchText);
  in.listedChats = options_.importers ? options_.importers->listedChats() : 0;
  in.unseenReactions = &store_.unseenReactions;
  return in;
}

std::vector<std::string> ConversationList::rowIDs() const {
  return makeRowIDs(rows_.ids(), showsRestoreBanner_, showsLoadingRow_);
}

// With the banner and three chats, table row 3 is chat index 2 and row 4 is the loading row.
// tableRowSlot and the oldID lambda in reloadRows use the same mapping; change them together.
std::string_view ConversationList::tableRowID(size_t tableRow) const {
  if (showsRestoreBanner_) {
    if (tableRow == 0) return kRestoreBannerID;
    --tableRow;
  }
  return tableRow < rows_.size() ? std::string_view(rows_.at(tableRow)) : kLoadingRowID;
}

std::optional<size_t> ConversationList::tableRowOf(std::string_view id) const {
  if (id == kRestoreBannerID) return showsRestoreBanner_ ? std::optional<size_t>(0) : std::nullopt;
  if (id == kLoadingRowID) return showsLoadingRow_ ? std::optional<size_t>(tableRow(rows_.size())) : std::nullopt;
  auto i = rows_.indexOf(id);
  return i ? std::optional<size_t>(tableRow(*i)) : std::nullopt;
}

void** ConversationList::tableRowSlot(size_t tableRow) {
  if (showsRestoreBanner_) {
    if (tableRow == 0) return &bannerSlot_;
    --tableRow;
  }
  return tableRow < rows_.size() ? rows_.slot(tableRow) : &loadingSlot_;
}

void ConversationList::reloadRows() {
  if (!table_) return;
  auto in = inputs(trimSearchText(table_->searchText()));
  const auto& source = filter_ == ConversationFilter::requests ? store_.requests : store_.conversations;
  // Counted before rows_ and the two flags change, as tableRowCount() reads them all.
  const size_t oldCount = tableRowCount();
  RowOrder old = std::exchange(rows_, RowOrder());
  const bool oldBanner = showsRestoreBanner_;
  // The activity is kept with the ID so that updateChangedRows can tell later whether a chat has
  // to move.
  eachRow(source, in, [&](const Conversation& c) { rows_.append(c.id, c.lastActivity); });
  rowsSelection_ = selectedID_;
  rowsLimit_ = sourceLimit(source, in);
  rowsSourceSize_ = source.size();
  bool searching = !in.searchText.empty();
  auto* imp = options_.importers;
  showsLoadingRow_ = imp && imp->isLoadingMoreChats() && !searching;
  showsRestoreBanner_ = !searching && imp && imp->isRestoreNeeded() && filter_ != ConversationFilter::requests;
  // A row that is not shown has no item: the table may let its item go.
  if (!showsLoadingRow_) loadingSlot_ = nullptr;
  if (!showsRestoreBanner_) bannerSlot_ = nullptr;

  // While this is set, tableSelectionChanged ignores the table. Otherwise taking out or replacing
  // the selected row could clear selectedID_ and report it through onSelect.
  applying_ = true;
  auto key = listKey(filter_, requestTab_, in.searchText);
  if (key == shownList_ && table_->isInWindow() && oldCount > 0) {
    // The same list: the table is told the span between the rows kept at
    // both ends, whose items (and widgets) the rows in it keep.
    auto oldID = [&](size_t row) -> std::string_view {
      if (oldBanner) {
        if (row == 0) return kRestoreBannerID;
        --row;
      }
      return row < old.size() ? std::string_view(old.at(row)) : kLoadingRowID;
    };
    const size_t count = tableRowCount();
    // From A B C D to A C B D, head and tail both become 1 and the table is told rowsChanged(1, 2,
    // 2). From A B to A B C, head is 2 and tail 0, which gives rowsChanged(2, 0, 1).
    size_t head = 0, tail = 0;
    while (head < oldCount && head < count && oldID(head) == tableRowID(head)) ++head;
    // The tail stops where the head ended, so no row is counted twice and the unsigned
    // subtractions cannot wrap.
    while (tail < oldCount - head && tail < count - head &&
           oldID(oldCount - 1 - tail) == tableRowID(count - 1 - tail)) {
      ++tail;
    }
    if (head < oldCount || head < count) table_->rowsChanged(head, oldCount - head - tail, count - head - tail);
    // The span covers identities only; a row that kept its place may still have a new snippet or
    // unread state.
    table_->reloadVisibleRows();
  } else {
    shownList_ = key;
    table_->reloadAll();
  }
  applying_ = false;
  rowsUpdated(in);
}

// Works out which chats may have changed their place or membership, hands those to rows_ as one
// set of changes, and tells the table the resulting span. The early returns are the cases a patch
// cannot express: everything delivered, no rows yet, another list key, or a banner or loading row
// that comes or goes.
bool ConversationList::updateChangedRows() {
  const auto& delivered = store_.deliveredChats();
  if (!table_ || delivered.all || rows_.empty() || !table_->isInWindow()) return false;
  auto in = inputs(trimSearchText(table_->searchText()));
  if (listKey(filter_, requestTab_, in.searchText) != shownList_) return false;
  bool searching = !in.searchText.empty();
  auto* imp = options_.importers;
  bool loading = imp && imp->isLoadingMoreChats() && !searching;
  bool banner = !searching && imp && imp->isRestoreNeeded() && filter_ != ConversationFilter::requests;
  if (loading != showsLoadingRow_ || banner != showsRestoreBanner_) return false;

  // The chats whose rows may differ from the last rebuild's: the changed
  // ones, the selected chat before and now, and, where the list is cut to
  // what the web chat list has listed, every chat that may have crossed the
  // cut (an unchanged chat moves by at most one place per changed chat).
  const auto& source = filter_ == ConversationFilter::requests ? store_.requests : store_.conversations;
  const size_t limit = sourceLimit(source, in);
  // The set holds views into the delivery, the selections and the source, and drops duplicates.
  // rowsSelection_ must therefore not be reassigned until the loop below is done.
  std::set<std::string_view> chats(delivered.ids.begin(), delivered.ids.end());
  if (rowsSelection_ != selectedID_) {
    if (rowsSelection_) chats.insert(*rowsSelection_);
    if (selectedID_) chats.insert(*selectedID_);
  }
  // With k = 2, an old cut of 40, a new one of 50 and 100 source chats, this adds the chats at 38
  // to 51. It is skipped when neither the last list nor this one was cut.
  if (limit < source.size() || rowsLimit_ < rowsSourceSize_) {
    const size_t k = chats.size();
    size_t first = std::min(limit, rowsLimit_), end = std::max(limit, rowsLimit_) + k;
    first = first > k ? first - k : 0;
    end = std::min(end, source.size());
    for (size_t i = first; i < end; ++i) chats.insert(source[i].id);
  }

  const std::string folded = searching ? foldForSearch(in.searchText) : std::string();
  std::vector<RowOrder::Change> changes;
  for (std::string_view id : chats) {
    const Conversation* c = source.find(id);
    auto place = c ? source.indexOf(id) : std::nullopt;
    bool wanted = c && *place < limit && includes(*c, in, folded);
    // A chat neither wanted nor placed needs nothing. A wanted chat with a new activity time is
    // moved, or added if it had no place; a placed chat that is gone, filtered out or beyond the
    // cut is passed without a time, which takes it out.
    auto placedBy = rows_.activityOf(id);
    if (!wanted && !placedBy) continue;
    if (wanted && placedBy == c->lastActivity) continue;  // in its place; its contents are refreshed below
    changes.push_back({std::string(id), wanted ? std::optional<int64_t>(c->lastActivity) : std::nullopt});
  }
  auto span = rows_.apply(changes);
  rowsSelection_ = selectedID_;
  rowsLimit_ = limit;
  rowsSourceSize_ = source.size();

  applying_ = true;
  // The span counts chat rows, so the banner shifts it by one; the loading row lies below and
  // shifts nothing.
  const size_t offset = banner ? 1 : 0;
  if (!span.empty()) table_->rowsChanged(span.first + offset, span.removed, span.added);
  // Also reaches delivered chats that did not move and so are in no span.
  table_->reloadRowsOf(delivered.ids);
  applying_ = false;
  rowsUpdated(in);
  return true;
}

void ConversationList::indexRowsLater() {
  if (indexing_ || rows_.indexed()) return;
  indexing_ = env_.idle(G_PRIORITY_LOW, [this] {
    // Cleared before the next slice is scheduled, or the guard above would stop the chain after
    // one slice.
    indexing_.reset();
    if (!rows_.indexSome(kIndexSlice)) indexRowsLater();
  });
}

void ConversationList::rowsUpdated(const ListInputs& in) {
  indexRowsLater();
  auto* imp = options_.importers;
  // Rows that do not fill the sidebar cannot be scrolled, so scrolled() would not ask for more; it
  // is done here instead.
  if (in.searchText.empty() && table_->rowsLeaveRoom()) {
    // listedChats is above 0 only when there are importers (see inputs), so imp needs no check of
    // its own.
    if (in.listedChats > 0 && filter_ == ConversationFilter::all) {
      imp->loadMoreChats();
    } else if (filter_ == ConversationFilter::requests) {
      loadMoreRequests();
    }
  }

  if (!didAutoSelect_ && store_.isChatListLoaded && !rows_.empty()) {
    // Set even when a chat is already selected, so the automatic selection does not step in later
    // when the person clears theirs.
    didAutoSelect_ = true;
    if (!selectedID_) {
      selectedID_ = rows_.at(0);
      if (onSelect) onSelect(selectedID_);
    }
  }

  // Repeated after each update because the table may have lost its selection with the changed
  // rows. A selected chat without a row stays in selectedID_.
  if (auto i = selectedID_ ? indexOf(*selectedID_) : std::nullopt) {
    applying_ = true;
    table_->selectRow(tableRow(*i));
    applying_ = false;
  }
}

void ConversationList::updateRequestsHeader() {
  if (table_) table_->showRequestsHeader(filter_ == ConversationFilter::requests, requestTab_);
}

void ConversationList::setFilter(ConversationFilter filter) {
  filter_ = filter;
  filterChanged();
}

void ConversationList::filterChanged() {
  if (options_.defaults) {
    platform::IgnoreError(options_.defaults->SetJson(kFilterKey, std::to_string(static_cast<int>(filter_))),
                          "a number is one JSON value");
  }
  updateRequestsHeader();
  if (filter_ == ConversationFilter::requests) {
    // Coming back to the requests gives tabs that had run out another try.
    requestsExhausted_.clear();
    tasks_.Spawn(loadRequestsTask(requestTab_, false));
  }
  reloadRows();
  if (onFilterChanged) onFilterChanged();
}

void ConversationList::setRequestTab(RequestList tab) {
  RequestList old = requestTab_;
  requestTab_ = tab;
  // Done before the early return, so the header is brought up to date even when the tab stays the
  // same.
  updateRequestsHeader();
  if (old == tab) return;
  tasks_.Spawn(loadRequestsTask(tab, false));
  reloadRows();
}

Task<> ConversationList::loadRequestsTask(RequestList tab, bool more) {
  auto load = store_.loadRequests(tab, more);
  co_await load;
}

// The search is cleared and selectedID_ set before any rebuild, since both are inputs of the rows.
// If the current filter would hide the chat, the filter moves to one that lists it: all for an
// ordinary chat, requests with the right tab for a request.
void ConversationList::selectConversation(const std::string& threadID) {
  if (table_) table_->clearSearchText();
  selectedID_ = threadID;
  if (onSelect) onSelect(selectedID_);
  if (auto c = store_.conversation(threadID)) {
    if (!c->requestList) {
      if (!matches(filter_, *c, store_.unseenReactions)) {
        filter_ = ConversationFilter::all;
        filterChanged();
      }
    } else {
      setRequestTab(*c->requestList);
      if (filter_ != ConversationFilter::requests) {
        filter_ = ConversationFilter::requests;
        filterChanged();
      }
    }
  }
  // Needed even when the filter stayed, because the search text may just have been cleared.
  reloadRows();
  if (auto i = indexOf(threadID); i && table_) table_->scrollToRow(tableRow(*i));
}

// applying_ stays false here, unlike in rowsUpdated: the table's report has to reach
// tableSelectionChanged, which sets selectedID_ and calls onSelect.
void ConversationList::selectRow(size_t index) {
  if (index >= rows_.size() || !table_) return;
  table_->selectRow(tableRow(index));
  table_->scrollToRow(tableRow(index));
}

void ConversationList::moveSelection(int delta) {
  auto selected = selectedID_ ? indexOf(*selectedID_) : std::nullopt;
  if (auto target = moveSelectionTarget(rows_.size(), selected, delta)) selectRow(*target);
}

std::optional<Conversation> ConversationList::conversationAt(size_t index) const {
  if (index >= rows_.size()) return std::nullopt;
  return store_.conversation(rows_.at(index));
}

std::optional<size_t> ConversationList::indexOf(const std::string& threadID) const { return rows_.indexOf(threadID); }

std::optional<size_t> ConversationList::rowIndex(size_t tableRow) const {
  size_t first = showsRestoreBanner_ ? 1 : 0;
  // The first test keeps the unsigned subtraction from wrapping for the banner row.
  if (tableRow < first || tableRow - first >= rows_.size()) return std::nullopt;
  return tableRow - first;
}

// An absent row, the banner and the loading row all clear the selection; selecting the same chat
// again reports nothing.
void ConversationList::tableSelectionChanged(std::optional<size_t> tableRow) {
  if (applying_) return;
  std::optional<size_t> index = tableRow ? rowIndex(*tableRow) : std::nullopt;
  if (index) {
    const auto& id = rows_.at(*index);
    if (selectedID_ != id) {
      selectedID_ = id;
      if (onSelect) onSelect(selectedID_);
    }
  } else if (selectedID_) {
    selectedID_.reset();
    if (onSelect) onSelect(selectedID_);
  }
}

void ConversationList::searchCancelled() {
  if (!table_) return;
  table_->clearSearchText();
  reloadRows();
  table_->leaveSearchField();
}

void ConversationList::doubleClicked(size_t tableRow) {
  if (auto i = rowIndex(tableRow); i && onOpenInWindow) onOpenInWindow(rows_.at(*i));
}

// For rows 2000 high, loading starts once the visible edge passes 1600. Both values are kept so
// that updateLoadingRow can repeat the test without a new scroll.
void ConversationList::scrolled(double visibleMaxY, double tableHeight) {
  lastVisibleMaxY_ = visibleMaxY;
  lastTableHeight_ = tableHeight;
  loadMoreIfNeeded(visibleMaxY > tableHeight - kLoadMoreMargin);
}

void ConversationList::loadMoreIfNeeded(bool reachesEnd) {
  if (isLoadingMore_ || !reachesEnd) return;
  if (filter_ == ConversationFilter::requests) {
    loadMoreRequests();
    return;
  }
  if (rows_.size() < kLoadMoreMinRows) return;
  // Set before the task starts, so that further scroll events do not start a second load. The flag
  // is shared with loadMoreRequests and cleared by the timer after kLoadPause.
  isLoadingMore_ = true;
  if (options_.importers) options_.importers->loadMoreChats();
  tasks_.Spawn(loadMoreChatsTask());
}

Task<> ConversationList::loadMoreChatsTask() {
  auto load = store_.loadMoreThreads();
  co_await load;
  // The callback has to erase its own timer ID, which is known only once after() has returned; the
  // shared value carries it in. pauses_ lets the destructor cancel a timer still waiting.
  auto id = std::make_shared<platform::mainloop::Env::Id>(0);
  *id = env_.after(kLoadPause, [this, id] {
    pauses_.erase(*id);
    isLoadingMore_ = false;
  });
  pauses_.insert(*id);
}

size_t ConversationList::requestCount(RequestList tab) const {
  return static_cast<size_t>(
      std::count_if(store_.requests.begin(), store_.requests.end(), [&](const Conversation& c) { return c.requestList == tab; }));
}

void ConversationList::loadMoreRequests() {
  if (filter_ != ConversationFilter::requests || isLoadingMore_ || requestsExhausted_.contains(requestTab_)) return;
  isLoadingMore_ = true;
  tasks_.Spawn(loadMoreRequestsTask(requestTab_, requestCount(requestTab_)));
}

Task<> ConversationList::loadMoreRequestsTask(RequestList tab, size_t countBefore) {
  auto load = store_.loadRequests(tab, true);
  co_await load;
  auto id = std::make_shared<platform::mainloop::Env::Id>(0);
  *id = env_.after(kLoadPause, [this, id, tab, countBefore] {
    pauses_.erase(*id);
    // If the tab had 20 requests before the load and still has 20 after the pause, it counts as
    // exhausted. Without this, a short list would load again after every pause, as reloadRows
    // leads back to loadMoreRequests through rowsUpdated.
    if (requestCount(tab) == countBefore) requestsExhausted_.insert(tab);
    // Cleared before reloadRows, so that rowsUpdated can ask for the next page while there is
    // still room.
    isLoadingMore_ = false;
    reloadRows();
  });
  pauses_.insert(*id);
}

void ConversationList::updateLoadingRow() {
  if (!table_) return;
  auto* imp = options_.importers;
  bool wanted = imp && imp->isLoadingMoreChats() && table_->searchText().empty();
  if (wanted == showsLoadingRow_) return;
  // Set before rowsChanged, because the table reads the new rows back through the list.
  showsLoadingRow_ = wanted;
  if (!wanted) loadingSlot_ = nullptr;
  size_t at = rows_.size() + (showsRestoreBanner_ ? 1 : 0);
  applying_ = true;  // rows below the chats: the selected chat stays where it is
  table_->rowsChanged(at, wanted ? 0 : 1, wanted ? 1 : 0);
  applying_ = false;
  if (!wanted) {
    // The person may already be at the end when a load finishes. Before any scroll both values are
    // 0, and 0 > -400 counts as the end.
    loadMoreIfNeeded(lastVisibleMaxY_ > lastTableHeight_ - kLoadMoreMargin);
  }
}

void ConversationList::updateRestoreBanner() {
  if (!table_) return;
  auto* imp = options_.importers;
  bool wanted = imp && imp->isRestoreNeeded() && table_->searchText().empty() && filter_ != ConversationFilter::requests;
  // The banner shifts every row below it, so the change goes through a full rebuild, which works
  // out the flag again itself.
  if (wanted != showsRestoreBanner_) reloadRows();
}

bool ConversationList::isUnread(const Conversation& c) const {
  return c.unreadCount > 0 || store_.unseenReactions.contains(c.id);
}

bool ConversationList::isTyping(const Conversation& c) const {
  auto it = store_.typing.find(c.id);
  // An entry whose set of typists has become empty does not count as typing.
  return it != store_.typing.end() && !it->second.empty();
}

std::optional<std::string> ConversationList::myID() const {
  return store_.account ? std::optional<std::string>(store_.account->id) : std::nullopt;
}

void ConversationList::toggleUnread(const Conversation& c) { store_.toggleUnread(c); }

void ConversationList::toggleMute(const Conversation& c) {
  // Sets the opposite of what the menu's copy showed, even if the store's chat has changed since.
  store_.setMuted(c.id, !c.isMuted);
}

// The chat is taken by value because the coroutine may still use it after the caller has returned.
// Actions without a request here end with Ok.
Task<platform::Status> ConversationList::run(MenuAction action, Conversation c) {
  switch (action) {
    case MenuAction::block: {
      auto t = store_.blockUser(c.id);
      co_return co_await t;
    }
    case MenuAction::deleteChat: {
      auto t = store_.deleteThread(c.id);
      co_return co_await t;
    }
    case MenuAction::leaveGroup: {
      auto t = store_.leaveThread(c.id);
      co_return co_await t;
    }
    case MenuAction::archiveChat: {
      auto t = store_.archiveThread(c.id);
      co_return co_await t;
    }
    default:
      co_return platform::Ok();
  }
}

bool ConversationList::rename(const Conversation& c, std::string_view typed) {
  auto name = renamedGroupName(typed, c.name);
  if (!name) return false;
  store_.renameThread(c.id, *name);
  return true;
}

}  // namespace app::sidebar
