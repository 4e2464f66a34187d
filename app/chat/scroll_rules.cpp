/*
 * Turns the scroll view's geometry and paging state into decisions: an offset to scroll to, or
 * whether to act at all. Nothing is kept here between calls, so the caller carries results
 * forward: an anchor taken before the rows change goes to anchorTarget afterwards, and the
 * BottomTracking and the empty-cycle count returned by one call go into the next.
 */
#include "app/chat/scroll_rules.h"

#include <algorithm>
#include <cmath>

namespace app::chat {

double bottomOffset(const ScrollGeometry& g) {
  return std::max(-g.topInset, g.contentHeight + g.bottomInset - g.clipHeight);
}

std::optional<ScrollAnchor> findScrollAnchor(const std::vector<Row>& rows, RowRange visible,
                                             std::optional<size_t> after,
                                             const std::function<double(size_t)>& rowTop, double visibleTop) {
  // An `after` above the visible rows changes nothing; otherwise the search starts one past it.
  size_t start = after ? std::max(*after + 1, visible.first) : visible.first;
  size_t end = std::min(visible.end(), rows.size());
  for (size_t i = start; i < end; ++i) {
    if (const auto* m = rows[i].as<Row::Message>()) return ScrollAnchor{m->message.id, rowTop(i) - visibleTop};
  }
  return std::nullopt;
}

std::optional<size_t> anchorRow(const std::vector<Row>& rows, const ScrollAnchor& anchor) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto* m = rows[i].as<Row::Message>();
    if (m && m->message.id == anchor.messageID) return i;
  }
  return std::nullopt;
}

std::optional<double> anchorTarget(const std::vector<Row>& rows, const ScrollAnchor& anchor,
                                   const std::function<double(size_t)>& rowTop, double visibleTop) {
  auto row = anchorRow(rows, anchor);
  if (!row) return std::nullopt;
  // With an offset of 30 and the row now at 120, the view goes to 90.
  double target = rowTop(*row) - anchor.offset;
  if (std::abs(target - visibleTop) <= 0.5) return std::nullopt;
  return target;
}

BottomTracking trackBottom(const ScrollGeometry& g, BottomTracking last, bool hasRows) {
  BottomTracking next = last;
  next.scrollTo.reset();
  const double bottom = bottomOffset(g);
  // Only a call with an unchanged clip size may change followsBottom. Shrinking the clip from 400
  // to 300 over 1000 of content moves the bottom from 600 to 700, so a view at 600 would otherwise
  // stop following.
  if (g.clipWidth == last.clipWidth && g.clipHeight == last.clipHeight) {
    next.followsBottom = g.originY >= bottom - kFollowSlack;
    return next;
  }
  next.clipWidth = g.clipWidth;
  next.clipHeight = g.clipHeight;
  if (last.followsBottom && g.originY < bottom - kFollowSlack && hasRows) next.scrollTo = bottom;
  return next;
}

bool startsPaging(const PagingState& s) {
  return s.threadShown && !s.isLoadingOlder && !s.showsSearchResults && s.visibleTop < kPagingZone && s.hasRows;
}

PagingCycle finishPagingCycle(int olderLoadsWithoutNews, bool sameThread, size_t countBefore, size_t countAfter,
                              bool requested) {
  PagingCycle out{olderLoadsWithoutNews, false};
  // A cycle that ends on another chat counts for none.
  if (sameThread) out.olderLoadsWithoutNews = countAfter > countBefore ? 0 : olderLoadsWithoutNews + 1;
  // Tests the updated count: a third empty cycle in a row makes it 3 and ends the repeats.
  out.again = requested && out.olderLoadsWithoutNews < kEmptyCyclesLimit;
  return out;
}

double revealTarget(const ScrollGeometry& g, const platform::ui::Rect& row) {
  // The middle between the insets lies (clipHeight + topInset - bottomInset) / 2 below the origin.
  double y = row.midY() - (g.clipHeight + g.topInset - g.bottomInset) / 2;
  double low = -g.topInset;
  // Short content would put high below low, which std::clamp does not allow.
  double high = std::max(low, g.contentHeight + g.bottomInset - g.clipHeight);
  return std::clamp(y, low, high);
}

std::optional<ScrollCommand> scrollCommandNamed(std::string_view name) {
  if (name == "pageUp") return ScrollCommand::pageUp;
  if (name == "pageDown") return ScrollCommand::pageDown;
  if (name == "top") return ScrollCommand::top;
  if (name == "bottom") return ScrollCommand::bottom;
  return std::nullopt;
}

double keyPage(const ScrollGeometry& g) { return std::max(40.0, g.clipHeight - g.topInset - g.bottomInset - 40); }

double keyTarget(const ScrollGeometry& g, ScrollCommand command) {
  switch (command) {
    case ScrollCommand::pageUp:
      return g.originY - keyPage(g);
    case ScrollCommand::pageDown:
      return g.originY + keyPage(g);
    case ScrollCommand::top:
      return -g.topInset;
    case ScrollCommand::bottom:
      // Unlike bottomOffset this is not held at the top: 100 of content in a clip of 400 without
      // insets gives -300.
      return g.bottomInset + (g.contentHeight - g.clipHeight);
  }
  return g.originY;
}

}  // namespace app::chat
