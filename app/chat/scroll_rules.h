// The chat table's scrolling rules as plain functions of the geometry: the
// anchor that keeps the message being read in place while rows change, the
// bottom offset and whether the view follows it, when scrolling near the
// top asks for older messages, where a revealed message is centred, and how
// far the Home, End, Page Up and Page Down keys move. Coordinates are the
// table's: y-down, row 0 at y 0; the visible top (the origin) runs from
// -top inset to the bottom offset. The chat view (chat_scroll.cpp) applies
// them to its table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/chat/chat_rows.h"
#include "platform/ui/row_table_layout.h"

namespace app::chat {

using platform::ui::RowRange;

// A message row and the distance from the visible top to its top edge
// (positive when the row starts below the visible top).
struct ScrollAnchor {
  std::string messageID;
  double offset = 0;
  bool operator==(const ScrollAnchor&) const = default;
};

// What the rules see of the scroll view.
struct ScrollGeometry {
  double originY = 0;        // the visible top
  double clipWidth = 0;
  double clipHeight = 0;
  double contentHeight = 0;  // the table's height
  double topInset = 0;
  double bottomInset = 0;
};

// Where the view stops scrolling down: the larger of -top inset and the
// content's height + bottom inset - the clip's height.
double bottomOffset(const ScrollGeometry& g);

// The first message row among the visible ones (from the first visible row,
// or after `after` when given and lower) and its offset from the visible top.
std::optional<ScrollAnchor> findScrollAnchor(const std::vector<Row>& rows, RowRange visible,
                                             std::optional<size_t> after,
                                             const std::function<double(size_t)>& rowTop, double visibleTop);

// The row of the anchored message; none when it is gone.
std::optional<size_t> anchorRow(const std::vector<Row>& rows, const ScrollAnchor& anchor);

// Where the view must go so that the anchored message is back at its
// offset; none when its row is gone or the view is within 0.5 px of it.
std::optional<double> anchorTarget(const std::vector<Row>& rows, const ScrollAnchor& anchor,
                                   const std::function<double(size_t)>& rowTop, double visibleTop);

// Following the bottom. The view follows when its top is at most 20 px
// above the bottom offset; a resize keeps following (or not following) as it
// was, and a following view that the resize left above the bottom goes back
// down to it.
inline constexpr double kFollowSlack = 20;
struct BottomTracking {
  bool followsBottom = true;
  double clipWidth = 0, clipHeight = 0;  // the clip size seen last
  // Where to scroll after a resize, if anywhere.
  std::optional<double> scrollTo;
};
BottomTracking trackBottom(const ScrollGeometry& g, BottomTracking last, bool hasRows);

// Paging: a page of older messages is asked for while the visible top is
// within 200 px of the content's top.
inline constexpr double kPagingZone = 200;
struct PagingState {
  bool threadShown = false;
  bool isLoadingOlder = false;
  bool showsSearchResults = false;
  bool hasRows = false;
  double visibleTop = 0;
};
bool startsPaging(const PagingState& s);

// How a finished page request counts: a cycle that brought messages resets
// the run of empty cycles, another one adds to it (a cycle that ends on another
// chat changes nothing); the scroll handler runs again at once after a
// request while fewer than three cycles in a row brought nothing.
inline constexpr int kEmptyCyclesLimit = 3;
struct PagingCycle {
  int olderLoadsWithoutNews = 0;
  bool again = false;
};
PagingCycle finishPagingCycle(int olderLoadsWithoutNews, bool sameThread, size_t countBefore, size_t countAfter,
                              bool requested);

// The pause after a cycle: 1 s after a request, 3 s otherwise (milliseconds).
inline int pagingPauseMillis(bool requested) { return requested ? 1000 : 3000; }

// The y that centres the row between the insets, kept inside the content.
double revealTarget(const ScrollGeometry& g, const platform::ui::Rect& row);

// Pages of older messages a reveal may load: 1000 when deep, else 40.
inline int revealPageLimit(bool deep) { return deep ? 1000 : 40; }

// The keys' scroll commands, in the order of the menu's actions.
enum class ScrollCommand { pageUp, pageDown, top, bottom };
std::optional<ScrollCommand> scrollCommandNamed(std::string_view name);

// One page of a key: the clip height less both insets and 40 px, at least 40.
double keyPage(const ScrollGeometry& g);
// Where a key moves the visible top, before the content's limits.
double keyTarget(const ScrollGeometry& g, ScrollCommand command);

}  // namespace app::chat
