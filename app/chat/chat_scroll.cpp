// Scrolling the chat: keeping the message being read in place while rows
// change, following the bottom, paging in older messages near the top,
// revealing a message by ID, the bubbles' gradient over the visible area,
// and the Home, End, Page Up and Page Down keys. The rules are in
// scroll_rules.h; this file applies them to the table.
#include <chrono>
#include <cmath>

#include "app/cells/message_cell.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/store/chat_store.h"

namespace app::chat {
namespace {

// The platform's default animation curve.
constexpr platform::ui::CubicBezier kDefaultTiming{0.25, 0.1, 0.25, 1.0};

}  // namespace

ScrollGeometry ChatViewController::scrollGeometry() const {
  const auto& t = *tableView_;
  auto visible = t.visibleRect();
  return {t.originY(), visible.width, visible.height, t.contentHeight(), t.topInset(), t.bottomInset()};
}

std::optional<ScrollAnchor> ChatViewController::scrollAnchor(std::optional<size_t> after) const {
  const auto& t = *tableView_;
  return findScrollAnchor(rows_, t.rowsInRect(t.visibleRect()), after, [&](size_t i) { return t.rectOfRow(i).y; },
                          t.originY());
}

void ChatViewController::restoreScrollAnchor(const ScrollAnchor& anchor) {
  auto& t = *tableView_;
  if (auto y = anchorTarget(rows_, anchor, [&](size_t i) { return t.rectOfRow(i).y; }, t.originY())) {
    t.setOriginY(*y);
  }
}

double ChatViewController::bottomOffset() const { return chat::bottomOffset(scrollGeometry()); }

void ChatViewController::trackBottom() {
  BottomTracking last{followsBottom, lastClipWidth, lastClipHeight, std::nullopt};
  BottomTracking next = chat::trackBottom(scrollGeometry(), last, !rows_.empty());
  followsBottom = next.followsBottom;
  lastClipWidth = next.clipWidth;
  lastClipHeight = next.clipHeight;
  if (next.scrollTo) tableView_->setOriginY(*next.scrollTo);
}

void ChatViewController::scrolled() {
  // Near the top or the bottom of the rows a build in slices has made so
  // far, the rest is built at once, before the next frame.
  const double near = kPagingZone + 2 * tableView_->visibleRect().height;
  const bool nearTop = rowsMemo_.from > 0 && tableView_->originY() < near;
  const bool nearBottom = rowsMemo_.unbuiltBack > 0 && tableView_->originY() > tableView_->contentHeight() - near;
  if (buildsRows() && !finishesRows_ && (nearTop || nearBottom)) {
    if (buildingIdle_) env_.cancel(buildingIdle_);
    finishesRows_ = true;
    buildingIdle_ = env_.idle(G_PRIORITY_HIGH_IDLE, [this] {
      buildingIdle_ = 0;
      finishesRows_ = false;
      finishRows();
    });
  }
  trackBottom();
  updateBubbleGradients();
  PagingState s{threadID_.has_value(), isLoadingOlder, searchResults.has_value(), !rows_.empty(),
                tableView_->originY()};
  if (!startsPaging(s)) return;
  isLoadingOlder = true;
  const std::string id = *threadID_;
  size_t noted = 0;
  if (auto it = store_.messagesByThread.find(id); it != store_.messagesByThread.end()) noted = it->second.size();
  if (lastConversation && lastConversation->isEncrypted && web_.canImportEarlier(id)) web_.importEarlier(id);
  tasks_.Spawn(loadOlder(id, noted));
}

platform::mainloop::Task<> ChatViewController::loadOlder(std::string id, size_t noted) {
  auto load = store_.loadOlderMessages(id);
  const bool requested = co_await load;
  if (!requested) {
    auto it = store_.hasMoreHistoryByThread.find(id);
    if (it != store_.hasMoreHistoryByThread.end() && !it->second) web_.importEarlier(id);
  }
  pagingPause_ = env_.after(std::chrono::milliseconds(pagingPauseMillis(requested)), [this, id, noted, requested] {
    pagingPause_ = 0;
    finishPaging(id, noted, requested);
  });
}

void ChatViewController::finishPaging(const std::string& id, size_t noted, bool requested) {
  isLoadingOlder = false;
  size_t now = 0;
  if (auto it = store_.messagesByThread.find(id); it != store_.messagesByThread.end()) now = it->second.size();
  PagingCycle cycle = finishPagingCycle(olderLoadsWithoutNews, threadID_ == id, noted, now, requested);
  olderLoadsWithoutNews = cycle.olderLoadsWithoutNews;
  if (cycle.again) scrolled();
}

void ChatViewController::reveal(const std::string& messageID, bool deep) {
  pendingReveal = messageID;
  revealPagesLoaded = 0;
  revealPageLimit = chat::revealPageLimit(deep);
  if (deep && threadID_) store_.hasMoreHistoryByThread.erase(*threadID_);
  revealPendingMessage();
}

void ChatViewController::showQuotedMessage(const std::string& messageID) {
  if (searchResults) {
    closeSearch();
    reloadRows(true);
    composer_->textWidget().grab_focus();
  }
  reveal(messageID, true);
}

void ChatViewController::showRepliedMessage(const std::string& messageID) { showQuotedMessage(messageID); }

void ChatViewController::revealPendingMessage() {
  if (!pendingReveal) return;
  std::optional<size_t> row = rowIndex(*pendingReveal);
  if (!row) {
    if (!threadID_ || store_.messages(*threadID_).empty() || revealPagesLoaded >= revealPageLimit) return;
    ++revealPagesLoaded;
    tasks_.Spawn([](store::ChatStore& store, std::string id) -> platform::mainloop::Task<> {
      auto load = store.loadOlderMessages(std::move(id));
      co_await load;
    }(store_, *threadID_));
    return;
  }
  // The reveal ends when the row is in place: a reload that stops the
  // scroll on its way (it may go to the bottom first) places it again.
  const std::string id = *pendingReveal;
  double y = revealTarget(scrollGeometry(), tableView_->rectOfRow(*row));
  tableView_->scrollToY(y, std::chrono::milliseconds(300), platform::ui::CubicBezier::easeInEaseOut(),
                        lifetime_.guard([this, id] {
                          if (pendingReveal == id && !openingThread) pendingReveal.reset();
                          // Rows measured on the way may have moved it a little.
                          if (auto r = rowIndex(id)) {
                            double target = revealTarget(scrollGeometry(), tableView_->rectOfRow(*r));
                            if (std::abs(target - tableView_->originY()) > 0.5) tableView_->setOriginY(target);
                          }
                        }));
  setSelection({id}, id, true);
}

void ChatViewController::updateBubbleGradients() {
  if (!threadID_) return;
  auto c = store_.conversation(*threadID_);
  if (!c || cells::colorsFromHex(c->bubbleColors).size() < 2) return;
  for (auto& [row, cell] : visibleMessageCells()) cell->updateGradient(*tableView_);
}

void ChatViewController::scrollByKey(ScrollCommand command) {
  if (!threadID_ || rows_.empty()) return;
  ScrollGeometry g = scrollGeometry();
  auto bounds = tableView_->visibleRect();
  bounds.y = keyTarget(g, command);
  double y = tableView_->constrainBounds(bounds).y;
  tableView_->scrollToY(y, std::chrono::milliseconds(200), kDefaultTiming);
}

void ChatViewController::scrollChat(std::string_view command) {
  if (auto c = scrollCommandNamed(command)) scrollByKey(*c);
}

}  // namespace app::chat
