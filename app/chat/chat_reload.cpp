// reloadRows: the one way the chat table changes its content.
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "app/cells/message_layout.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/row_keys.h"
#include "app/chat/scroll_rules.h"
#include "app/store/chat_store.h"

namespace app::chat {

namespace {

// Frees `value` on a later low-priority turn: a long chat's rows and counts
// take milliseconds to free, which the reload's own turn should not pay.
template <typename T>
void FreeLater(platform::mainloop::Env& env, T&& value) {
  env.idle(G_PRIORITY_LOW, [old = std::make_shared<std::decay_t<T>>(std::forward<T>(value))] {});
}

}  // namespace

double ChatViewController::contentWidth() const { return scrollView_.get_width(); }

double ChatViewController::bubbleWidth() const { return cells::bubbleWidth(contentWidth()); }

void ChatViewController::updateBubbleWidth() {
  double width = bubbleWidth();
  if (std::abs(width - lastBubbleMaxWidth) <= 1) return;
  lastBubbleMaxWidth = width;
  // Never inside a layout pass: the reload runs on the next turn.
  if (widthIdle_) return;
  widthIdle_ = env_.idle(G_PRIORITY_DEFAULT_IDLE, [this] {
    widthIdle_ = 0;
    reloadRows(false);
  });
}

std::vector<Row> ChatViewController::buildRows() const {
  std::optional<model::Conversation> conversation;
  return chat::buildRows(rowInputs(conversation));
}

std::vector<Row> ChatViewController::buildShownRows(const std::optional<ScrollAnchor>& anchor) {
  rowsMemo_.valid = false;
  if (!threadID_) return {};
  std::optional<model::Conversation> conversation;
  RowInputs in = rowInputs(conversation);
  rowsVersion_ = store_.messagesVersion(*threadID_);
  // A long chat: the last slice of messages, or the slice around the
  // anchored one (found from the newest back), the rest later.
  const auto messages = in.messages;
  size_t from = 0, end = messages.size();
  if (!in.searchResults && messages.size() > rowBuildSlice) {
    from = messages.size() - rowBuildSlice;
    if (anchor) {
      size_t at = messages.size();
      while (at-- > 0 && messages[at].id != anchor->messageID) {
      }
      // Half a slice on either side of the anchored message (all of them
      // when it is not among them).
      const size_t half = rowBuildSlice / 2;
      from = at < messages.size() ? std::min(from, at > half ? at - half : 0) : 0;
      end = at < messages.size() ? std::max(from + rowBuildSlice, at + half) : end;
    }
  }
  return chat::buildRows(in, rowsMemo_, from, std::min(end, messages.size()));
}

std::optional<RowsMerge> ChatViewController::mergeShownRows() {
  if (!threadID_ || !rowsMemo_.valid || rowsMemo_.threadID != *threadID_ ||
      tableView_->numberOfRows() != rows_.size()) {
    return std::nullopt;
  }
  auto kept = store_.messagesChangedSince(*threadID_, rowsVersion_);
  if (!kept) return std::nullopt;
  std::optional<model::Conversation> conversation;
  RowInputs in = rowInputs(conversation);
  const uint64_t version = store_.messagesVersion(*threadID_);
  auto merge = chat::mergeRows(rows_, rowsMemo_, in, kept->front, kept->back);
  if (merge) rowsVersion_ = version;
  return merge;
}

RowInputs ChatViewController::rowInputs(std::optional<model::Conversation>& conversation) const {
  RowInputs in;
  if (!threadID_) return in;
  const std::string& id = *threadID_;
  conversation = store_.conversation(id);
  in.threadID = id;
  in.conversation = conversation ? &*conversation : nullptr;
  in.messages = store_.messages(id);
  if (store_.account) in.accountID = store_.account->id;
  if (auto it = store_.typing.find(id); it != store_.typing.end()) in.typing = &it->second;
  in.typingLingerUntil = typingLingerUntil;
  in.now = env_.nowMillis();
  if (searchResults) in.searchResults = std::span<const model::ChatMessage>(*searchResults);
  in.expandedEdits = &expandedEdits;
  in.contentWidth = contentWidth();
  in.hasMoreHistory = store_.hasMoreHistory(id);
  in.isPending = web_.isPending(id);
  in.canImportEarlier = web_.canImportEarlier(id);
  in.needsRestore = web_.needsRestore(id);
  in.dateTexts = options_.dateTexts;
  return in;
}

bool ChatViewController::showsTypingRow() const {
  // The rows end with the typing row when it shows (a typing row standing in
  // for a message while it morphs is replaced by the message within its reload).
  return !rows_.empty() && rows_.back().kind() == Row::Kind::typing;
}

const RowKeys& ChatViewController::shownRowKeys() const {
  const auto view = tableView_->rowsInRect(tableView_->visibleRect());
  const size_t end = std::min(view.end(), rows_.size());
  const bool covered =
      shownRowKeys_ && (view.first >= end || (shownRowKeys_->covers(view.first) && shownRowKeys_->covers(end - 1)));
  if (!covered) shownRowKeys_.emplace(rows_, view.first, end, keyCounts_ ? &*keyCounts_ : nullptr);
  return *shownRowKeys_;
}

void ChatViewController::carryHeights(size_t begin, size_t end, std::ptrdiff_t at) {
  carriedHeights_.assign(end, -1);
  auto& old = *carried_;
  const auto size = std::ssize(old.rows);
  bool missing = false;
  for (size_t r = begin; r < end; ++r) {
    const std::ptrdiff_t from = at + static_cast<std::ptrdiff_t>(r - begin);
    const auto i = static_cast<size_t>(from);
    if (from >= 0 && from < size && old.heights[i] >= 0 && old.rows[i] == rows_[r]) {
      carriedHeights_[r] = old.heights[i];
    } else {
      missing = true;
    }
  }
  if (!missing) return;
  // Rows that moved by other amounts (rows gone or added in the middle as
  // well as at an end) find an equal row shown by value, from a slice above
  // the rows lining up to a slice below: a chat longer than the height cache
  // would measure them again otherwise.
  const auto slice = static_cast<std::ptrdiff_t>(rowBuildSlice);
  const auto low = static_cast<size_t>(std::clamp<std::ptrdiff_t>(at - slice, 0, size));
  const auto high = static_cast<size_t>(std::clamp<std::ptrdiff_t>(at + static_cast<std::ptrdiff_t>(end - begin) + slice, 0, size));
  if (old.low == old.high) old.low = old.high = low;
  auto index = [&](size_t i) {
    if (old.heights[i] >= 0) old.measured.emplace(&old.rows[i], old.heights[i]);
  };
  for (; old.low > low; --old.low) index(old.low - 1);
  for (; old.high < high; ++old.high) index(old.high);
  for (size_t r = begin; r < end; ++r) {
    if (carriedHeights_[r] >= 0) continue;
    if (auto it = old.measured.find(&rows_[r]); it != old.measured.end()) carriedHeights_[r] = it->second;
  }
}

std::optional<size_t> ChatViewController::rowIndex(std::string_view messageID) {
  auto row = chat::rowIndex(rows_, messageID);
  if (row || !buildsRows()) return row;
  finishRows();
  return chat::rowIndex(rows_, messageID);
}

void ChatViewController::reloadRows(bool scrollToBottom) {
  // 1. The message being read keeps its place unless the view goes to the bottom.
  std::optional<ScrollAnchor> anchor;
  if (!scrollToBottom && !followsBottom) anchor = scrollAnchor();
  const bool anchored = anchor.has_value();
  // 2. The height cache holds the heights of one bubble width (and keeps its
  // bound by letting the least recently used heights go).
  const double width = bubbleWidth();
  const bool cacheKept = width == rowHeightsWidth;
  if (!cacheKept) {
    rowHeights.clear();
    rowHeightsWidth = width;
  }
  // 5. A continuation: the same chat as the last reload showed.
  const bool continuation = shownThreadID == threadID_;
  const bool animates = continuation && animatesReloads;
  // A change of the chat's messages is merged into the rows shown (step 4),
  // unless a typing bubble on screen may turn into its message (step 7
  // builds the rows twice then).
  const bool mayHandOver = animates && showsTypingRow() && visibleTypingCell();
  // 3. What is on screen now, for the animations after the reload.
  std::map<std::string, Rect> avatarFrames;
  std::map<std::string, double> offsets;
  std::map<std::string, StatusSnapshot> statusStills;
  std::unordered_map<std::string, ReactionSet> reactionsBefore;  // 9.
  if (animates && !rows_.empty()) {
    avatarFrames = readerAvatarFrames();
    offsets = rowOffsets();
    statusStills = statusSnapshots();
    reactionsBefore = visibleReactions();
  }
  // 4-6. The new rows and what in them is new.
  const bool nothingShown = std::none_of(rows_.rbegin(), rows_.rend(), [](const Row& row) {
    return row.kind() == Row::Kind::message || row.kind() == Row::Kind::typing;
  });
  std::optional<RowsMerge> merged = continuation && !mayHandOver ? mergeShownRows() : std::nullopt;
  std::vector<Row> next;
  if (!merged) next = buildShownRows(anchor);
  const std::vector<Row>& built = merged ? rows_ : next;
  // Unless merged, rows_ still holds the rows shown.
  std::set<std::string> appear;
  if (!anchored && merged) {
    appear = keyCounts_ ? appearingKeys(rows_, *keyCounts_, nothingShown) : appearingKeys(rows_, *merged, nothingShown);
  } else if (!anchored) {
    appear = appearingKeys(next, rows_, continuation);
  }
  if (merged && keyCounts_) {
    keyCounts_->merge(rows_, *merged);
  } else if (merged && (merged->hunks.empty() || merged->hunks.front().oldBegin >= counted_)) {
    keepCounting();  // the rows counted so far stay as they were
  } else if (merged) {
    countKeysAnew();
  }
  // 7. The typist's message arriving while the dots show takes over the typing cell.
  std::optional<std::pair<size_t, Row>> handOver;
  if (!continuation) {
    appearing.clear();
    transitioning.reset();
  } else if (mayHandOver && !merged && !next.empty()) {
    std::optional<std::string> typist;
    for (auto it = next.rbegin(); it != next.rend() && !typist; ++it) {
      const auto* m = it->as<Row::Message>();
      if (m && !m->message.isFromMe && !m->message.isSystem && appear.contains(messageKey(m->message))) {
        typist = messageKey(m->message);
      }
    }
    if (typist) {
      endTypingLinger();
      next = buildShownRows(anchor);  // without a lingering typing row
      appear.erase(kTypingKey);
      appear.erase(*typist);
      for (size_t i = 0; i < next.size(); ++i) {
        const auto* m = next[i].as<Row::Message>();
        if (m && messageKey(m->message) == *typist) {
          handOver.emplace(i, std::move(next[i]));
          next[i] = Row::typing();
          break;
        }
      }
    }
  }
  // 8. Rows still to appear that are gone leave the bookkeeping (the
  // handed-over message counts as shown, so it never zooms in later). The
  // few keys are looked up from the bottom, where new rows are.
  auto stillShown = [&](const std::string& key) {
    for (size_t i = built.size(); i-- > 0;) {
      if (rowHasKey(handOver && handOver->first == i ? handOver->second : built[i], key)) return true;
    }
    return false;
  };
  std::erase_if(appearing, [&](const std::string& k) { return !stillShown(k); });
  appearing.insert(appear.begin(), appear.end());
  shownThreadID = threadID_;
  // 10. One reload of the whole table.
  // The rows that stay keep the heights the table knows for them (measured
  // at this width, as the cache has them) instead of a look-up each: after a
  // merge the table takes the changed rows alone.
  const bool onlyChanged = merged && cacheKept && !rowHeights.empty();
  std::vector<platform::ui::RowsChanged> changedRows;
  if (merged) {
    ++mergedReloadCount;
    if (onlyChanged) {
      changedRows.reserve(merged->hunks.size());
      for (const auto& h : merged->hunks) changedRows.push_back({h.oldBegin, h.oldEnd, h.newBegin, h.newEnd});
    }
  } else {
    dropCarriedRows();
    const bool carries = cacheKept && !rowHeights.empty() && tableView_->numberOfRows() == rows_.size();
    if (carries) {
      // The rows built take the heights of equal rows shown, those lining up
      // or found by value. A build in slices keeps the rows shown for the
      // rows its slices build later; the others drop them after the reload.
      auto old = std::make_unique<CarriedRows>();
      old->heights.resize(rows_.size(), -1);
      for (size_t i = 0; i < rows_.size(); ++i) {
        if (auto h = tableView_->measuredHeightOfRow(i)) old->heights[i] = *h;
      }
      // The old rows line up with the new ones at the anchored message, or
      // from the bottom.
      std::ptrdiff_t at = std::ssize(rows_) - std::ssize(next);
      if (anchor) {
        auto was = anchorRow(rows_, *anchor), now = anchorRow(next, *anchor);
        if (was && now) at = static_cast<std::ptrdiff_t>(*was) - static_cast<std::ptrdiff_t>(*now);
      }
      old->rows = std::move(rows_);
      carried_ = std::move(old);
      rows_ = std::move(next);
      carryAt_ = at;
      carryBack_ = at + std::ssize(rows_);
      carryHeights(0, rows_.size(), at);
    } else {
      freeRowsLater(std::move(rows_));
      rows_ = std::move(next);
    }
    countKeysAnew();
  }
  shownRowKeys_.reset();
  // Going to the bottom, the table reloads there: the rows at the top are
  // left to the idle measuring. Anchored, it reloads with the message being
  // read in its place, so that the rows now at the old origin (older
  // messages that came in front) are neither measured nor given views.
  const bool toBottom = !anchored && !rows_.empty();
  size_t anchoredRow = 0;
  bool keepsRow = false;
  if (anchor) {
    if (auto row = anchorRow(rows_, *anchor)) anchoredRow = *row, keepsRow = true;
  }
  if (toBottom) {
    const double end = std::numeric_limits<double>::infinity();
    onlyChanged ? tableView_->reloadChangedRows(changedRows, end) : tableView_->reloadData(end);
  } else if (keepsRow) {
    onlyChanged ? tableView_->reloadChangedRows(changedRows, anchoredRow, anchor->offset)
                : tableView_->reloadData(anchoredRow, anchor->offset);
  } else {
    onlyChanged ? tableView_->reloadChangedRows(changedRows) : tableView_->reloadData();
  }
  carriedHeights_.clear();
  ++reloadCount;
  // 11. The typing cell turns into the message.
  if (handOver) morphTypingRow(handOver->first, handOver->second);
  // 12. Where each reader's avatar sits now, and who moved (the marked rows
  // follow a merge from its hunks, as the rows do).
  if (merged) {
    markedRows_.merge(rows_, merged->hunks);
  } else {
    markedRows_ = MarkedRows(rows_);
  }
  auto positions = markedRows_.readerPositions(rows_);
  movedReaders.clear();
  for (const auto& [reader, message] : positions) {
    auto it = readerPositionsShown.find(reader);
    if (it == readerPositionsShown.end() || it->second != message) movedReaders.insert(reader);
  }
  readerPositionsShown = std::move(positions);
  // 13. The status rows shown.
  std::set<std::string> statuses;
  for (auto& [row, key] : markedRows_.statusKeys(rows_)) statuses.insert(std::move(key));
  // 14. The anchored message back in its place, or to the bottom when asked or following.
  if (anchor) {
    restoreScrollAnchor(*anchor);
  } else if ((scrollToBottom || followsBottom) && !rows_.empty()) {
    // The table reloaded at the bottom already (unless a morphing row moved
    // it): a scroll to where it is would measure a screen above it now
    // instead of in the idle slices.
    if (tableView_->originY() != bottomOffset()) tableView_->setOriginY(bottomOffset());
    followsBottom = true;
  }
  // 15. Rows slide to their new place; statuses fade in and out.
  if (animates) {
    slideRows(offsets);
    std::set<std::string> appeared;
    for (const auto& key : statuses) {
      if (!statusesShown.contains(key)) appeared.insert(key);
    }
    std::vector<StatusSnapshot> vanished;
    for (auto& [key, still] : statusStills) {
      if (!statuses.contains(key)) vanished.push_back(std::move(still));
    }
    if (!appeared.empty() || !vanished.empty()) fadeStatuses(appeared, vanished);
  }
  statusesShown = std::move(statuses);
  // 16. A reveal goes on with the new rows; the gradients follow them.
  revealPendingMessage();
  updateBubbleGradients();
  // 17. Read receipts fly to their new place; reaction badges pop.
  if (animates) {
    if (!movedReaders.empty()) flyReaders(movedReaders, avatarFrames);
    animateReactionBadges(reactionsBefore);
  }
  // 18. The loading row in view near the top loads older history once per thread.
  startLoadingOlder();
  // 19. The rest of a long chat's rows, in slices.
  keepBuilding();
}

void ChatViewController::keepBuilding() {
  if (!buildsRows()) {
    if (buildingIdle_) env_.cancel(buildingIdle_);
    buildingIdle_ = 0;
    finishesRows_ = false;
    dropCarriedRows();
    return;
  }
  if (!buildingIdle_) {
    buildingIdle_ = env_.idle(G_PRIORITY_LOW, [this] {
      buildingIdle_ = 0;
      buildMoreRows(rowBuildSlice);
    });
  }
}

void ChatViewController::finishRows() {
  for (size_t left = 2; buildsRows() && left > 0; --left) buildMoreRows(rowsMemo_.starts.size());
}

void ChatViewController::dropCarriedRows() {
  if (!carried_) return;
  // The look-up by value goes first: its keys point into the rows.
  auto old = std::exchange(carried_, nullptr);
  FreeLater(env_, std::move(old->measured));
  freeRowsLater(std::move(old->rows));
}

void ChatViewController::freeRowsLater(std::vector<Row> rows) {
  if (rows.size() <= rowBuildSlice) return;  // freed here, as fast as a slice
  rowsToFree_.push_back(std::move(rows));
  if (!freeingIdle_) freeingIdle_ = env_.idle(G_PRIORITY_LOW, [this] { freeRowsSlice(); });
}

void ChatViewController::freeRowsSlice() {
  freeingIdle_ = 0;
  ++rowFreeSlices;
  auto& rows = rowsToFree_.back();
  rows.erase(rows.end() - static_cast<std::ptrdiff_t>(std::min(rows.size(), rowBuildSlice)), rows.end());
  if (rows.empty()) rowsToFree_.pop_back();
  if (!rowsToFree_.empty()) freeingIdle_ = env_.idle(G_PRIORITY_LOW, [this] { freeRowsSlice(); });
}

void ChatViewController::buildMoreRows(size_t count) {
  if (!buildsRows() || !threadID_) return;
  if (store_.messagesVersion(*threadID_) != rowsVersion_ || tableView_->numberOfRows() != rows_.size()) {
    // A change not merged yet: its reload merges it into the rows built or
    // starts anew, and the slices go on from there.
    reloadRows(false);
    if (!buildsRows()) return;
  }
  // Where the message being read is, before the rows in front move it. The
  // view stays there (rows behind the rows built are not the chat's bottom).
  const bool inFront = rowsMemo_.from > 0;
  std::optional<ScrollAnchor> anchor;
  if (!followsBottom || !inFront) anchor = scrollAnchor();
  if (!inFront) followsBottom = false;
  std::optional<model::Conversation> conversation;
  RowInputs in = rowInputs(conversation);
  auto extended = extendRows(rows_, rowsMemo_, in, count);
  if (!extended) {
    reloadRows(false);  // another day or layout: the rows are built anew
    return;
  }
  ++rowBuildSlices;
  std::vector<platform::ui::RowsChanged> changed;
  for (const auto& h : extended->hunks) changed.push_back({h.oldBegin, h.oldEnd, h.newBegin, h.newEnd});
  if (carried_ && !extended->hunks.empty()) {
    const auto& h = extended->hunks.front();
    const auto added = static_cast<std::ptrdiff_t>(h.newEnd - h.newBegin);
    if (inFront) carryAt_ -= added;
    carryHeights(h.newBegin, h.newEnd, inFront ? carryAt_ : carryBack_);
    if (!inFront) carryBack_ += added;
  }
  size_t anchoredRow = 0;
  bool keepsRow = false;
  if (anchor) {
    if (auto row = anchorRow(rows_, *anchor)) anchoredRow = *row, keepsRow = true;
  }
  if (followsBottom) {
    tableView_->reloadChangedRows(changed, std::numeric_limits<double>::infinity());
  } else if (keepsRow) {
    tableView_->reloadChangedRows(changed, anchoredRow, anchor->offset);
  } else {
    tableView_->reloadChangedRows(changed);
  }
  carriedHeights_.clear();
  shownRowKeys_.reset();
  markedRows_.merge(rows_, extended->hunks);
  readerPositionsShown = markedRows_.readerPositions(rows_);
  statusesShown.clear();
  for (auto& [row, key] : markedRows_.statusKeys(rows_)) statusesShown.insert(std::move(key));
  if (keepsRow) restoreScrollAnchor(*anchor);
  if (!buildsRows()) {
    dropCarriedRows();
    keepCounting();
    startLoadingOlder();
  }
  keepBuilding();
}

void ChatViewController::countKeysAnew() {
  // The counts of a long chat go on a later turn, not in the reload's.
  if (keyCounts_ || counted_ > 0) FreeLater(env_, std::pair(std::move(keyCounts_), std::move(counting_)));
  keyCounts_.reset();
  counting_ = KeyCounts();
  counted_ = 0;
  keepCounting();
}

void ChatViewController::keepCounting() {
  // A build in slices is counted once it is done.
  if (!keyCounts_ && !countingIdle_ && !rows_.empty() && !buildsRows()) countingIdle_ = env_.idle(G_PRIORITY_LOW, [this] { countKeys(); });
}

void ChatViewController::countKeys() {
  countingIdle_ = 0;
  // A turn asked for before a build in slices began counts nothing: the
  // slices put rows in front of those counted. The build's end asks again.
  if (keyCounts_ || buildsRows()) return;
  const size_t end = std::min(rows_.size(), counted_ + keyCountSlice);
  counting_.count(rows_, counted_, end);
  counted_ = end;
  ++keyCountSlices;
  if (counted_ < rows_.size()) {
    keepCounting();
    return;
  }
  keyCounts_ = std::move(counting_);
  counting_ = KeyCounts();
}

void ChatViewController::startLoadingOlder() {
  if (rows_.empty() || rows_.front().kind() != Row::Kind::loading || !threadID_) return;
  const std::string id = *threadID_;
  if (autoLoadedOlder == id || web_.isPending(id) || tableView_->originY() >= kPagingZone) return;
  auto known = store_.hasMoreHistoryByThread.find(id);
  if (known != store_.hasMoreHistoryByThread.end() && !known->second && web_.canImportEarlier(id)) {
    autoLoadedOlder = id;
    web_.importEarlier(id);
    return;
  }
  if (isLoadingOlder) return;
  autoLoadedOlder = id;
  // Never inside the reload: the scroll handler runs on the next turn.
  if (pagingIdle_) return;
  pagingIdle_ = env_.idle(G_PRIORITY_DEFAULT_IDLE, [this] {
    pagingIdle_ = 0;
    scrolled();
  });
}

void ChatViewController::toggleEditHistory(const std::string& messageID) {
  if (!expandedEdits.erase(messageID)) expandedEdits.insert(messageID);
  reloadRows(false);
}

}  // namespace app::chat
