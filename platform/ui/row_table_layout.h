// The geometry and scrolling of a table of rows of different heights, as
// plain values: where each row lies, which rows a rectangle touches, which
// row is under a point, the scroll origin with its limits, and which rows are
// measured exactly. RowTable (row_table.h) is the widget on top of it; this
// part needs no display.
//
// Heights come from a RowHeightSource. A reload takes every row's estimate
// (which may already be exact, e.g. from a height cache, which the source can
// hand over whole with its prefix sums) and measures exactly the rows in
// view; the remaining rows are measured later in slices (measureSlice), the
// rows next to the view first. A scroll measures the rows in view plus one
// screen on each side, so that rows come into view measured. Whenever a
// measurement changes the height of a row above the visible top, the origin
// moves by the same amount: the rows on screen keep their place on screen.
//
// Coordinates are y-down; row 0 starts at y 0. With content insets the
// origin runs from -top inset to (content height + bottom inset - viewport
// height), never below -top inset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/ui/row_heights.h"

namespace platform::ui {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double maxY() const { return y + height; }
  double midY() const { return y + height / 2; }
  bool operator==(const Rect&) const = default;
};

// Rows first … first + count - 1.
struct RowRange {
  size_t first = 0;
  size_t count = 0;
  size_t end() const { return first + count; }
  bool contains(size_t row) const { return row >= first && row < end(); }
  bool operator==(const RowRange&) const = default;
};

// A stretch of rows that changed at a reload: the rows [oldBegin, oldEnd) of
// before became the rows [newBegin, newEnd) (either may be empty).
struct RowsChanged {
  size_t oldBegin, oldEnd, newBegin, newEnd;
  bool operator==(const RowsChanged&) const = default;
};

struct RowEstimate {
  double height = 0;
  bool exact = false;  // the height is known (cached): no measuring needed
};

class RowHeightSource {
 public:
  virtual ~RowHeightSource() = default;
  virtual size_t numberOfRows() = 0;
  // The exact height; may be costly (a measurement).
  virtual double heightOfRow(size_t row) = 0;
  // A cheap height to place the row until it is measured.
  virtual RowEstimate estimatedHeightOfRow(size_t row) = 0;
  // Every row's exact height at once, when the source keeps them all (a
  // height cache): a reload copies them instead of asking for each row's
  // estimate. None (the default), or a size other than numberOfRows(), asks
  // row by row. Heights are not negative.
  virtual const RowHeights* knownHeights() { return nullptr; }
};

class RowTableLayout {
 public:
  explicit RowTableLayout(RowHeightSource* source = nullptr) : source_(source) {}
  // Not owned; none gives no rows. Takes effect at the next reload.
  void setSource(RowHeightSource* source) { source_ = source; }

  // Takes the row count and every estimate again, then measures the rows
  // in view. The origin stays (constrained), or goes to `originY` as
  // setOriginY puts it (at or beyond the end stays at the end).
  // With `changed` (in row order, not overlapping), only the rows that
  // changed are taken again: the others keep their heights, measured or
  // estimated, in O(changed rows + the rows moved on the nearer side); a
  // list that does not add up to the source's rows takes them all.
  void reload(std::optional<double> originY = std::nullopt, const std::vector<RowsChanged>* changed = nullptr);
  // The same, with the top of `row` `offset` below the visible top (as the
  // origin's limits allow): the rows in view there are measured, not those
  // at the old origin. A row past the end reloads at the old origin.
  void reloadKeeping(size_t row, double offset, const std::vector<RowsChanged>* changed = nullptr);
  // Measures one row again at once.
  void noteHeightChanged(size_t row);

  size_t numberOfRows() const { return heights_.size(); }
  double contentHeight() const { return heights_.total(); }
  // The row's rectangle: x 0, the viewport's width. `row` < numberOfRows().
  Rect rectOfRow(size_t row) const;
  // The rows whose span intersects the rectangle's vertical extent (a
  // rectangle without height touches none).
  RowRange rowsInRect(const Rect& rect) const;
  // The row whose span holds y (x is not looked at); none above the first
  // row, below the last one, or without rows.
  std::optional<size_t> rowAtPoint(double x, double y) const;
  bool isMeasured(size_t row) const { return measured_[row]; }
  // The row's height when it is measured (or was known exactly); none while
  // it is an estimate.
  std::optional<double> measuredHeight(size_t row) const {
    return measured_[row] ? std::optional<double>(heights_.height(row)) : std::nullopt;
  }
  size_t unmeasuredRows() const { return unmeasured_; }

  void setViewportSize(double width, double height);
  double viewportWidth() const { return width_; }
  double viewportHeight() const { return height_; }
  void setContentInsets(double top, double bottom);
  double topInset() const { return topInset_; }
  double bottomInset() const { return bottomInset_; }

  double originY() const { return originY_; }
  // Scrolls so that the visible top is `y` (constrained) and measures the
  // rows of the band around it. A y at or beyond the lower end stays at the lower end
  // however the measured rows change the content height; otherwise the rows
  // in view keep their place (a measured row above the top moves the origin).
  void setOriginY(double y);
  // The rectangle in view: x 0, y the origin, the viewport's size.
  Rect visibleRect() const { return {0, originY_, width_, height_}; }
  // `bounds` with its y moved into the origin's limits.
  Rect constrainBounds(Rect bounds) const;
  double minOriginY() const { return -topInset_; }
  double maxOriginY() const;

  // The rows that the visible rectangle touches.
  RowRange viewRows() const;
  // The rows in view plus one screen above and below: the rows that get views.
  RowRange bandRows() const;
  // Measures the rows not measured yet, those nearest to the view at the last
  // reload first (alternately below and above it), while `goOn()` says so
  // (asked before each row). Returns whether unmeasured rows remain.
  bool measureSlice(const std::function<bool()>& goOn);

 private:
  struct Anchor {
    size_t row;
    double offset;  // the row's top minus the origin
  };
  std::optional<Anchor> anchor() const;
  void restore(const std::optional<Anchor>& a);
  using Rows = RowRange (RowTableLayout::*)() const;
  // Moves the origin to `y` as setOriginY does, measuring `rows` there.
  void place(double y, Rows rows);
  // Takes the row count and every height or estimate from the source, or
  // those of the changed rows alone.
  void takeHeights(const std::vector<RowsChanged>* changed);
  bool takeChangedHeights(const std::vector<RowsChanged>& changed);
  // The slices start next to the rows in view.
  void startSlicesAtView();
  // Measures the last rows, from the bottom up, until they fill the viewport.
  void measureEnd();
  // Measures one row; true when its height changed.
  bool measure(size_t row);
  // Measures the unmeasured rows of `rows` (the view or the band) until none
  // is left there, keeping the rows on screen in place (the row at the top,
  // or `keep`).
  void measureRows(Rows rows, std::optional<Anchor> keep = std::nullopt);

  RowHeightSource* source_;
  RowHeights heights_;
  std::vector<uint8_t> measured_;  // bytes, which rows put in front move at once
  size_t unmeasured_ = 0;
  size_t below_ = 0;  // next row to look at downwards in slices
  size_t above_ = 0;  // rows above this one are left to look at upwards
  bool downNext_ = true;
  double width_ = 0;
  double height_ = 0;
  double topInset_ = 0;
  double bottomInset_ = 0;
  double originY_ = 0;
};

}  // namespace platform::ui
