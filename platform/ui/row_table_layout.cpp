#include "platform/ui/row_table_layout.h"

#include <algorithm>

namespace platform::ui {

void RowTableLayout::takeHeights(const std::vector<RowsChanged>* changed) {
  size_t n = source_ ? source_->numberOfRows() : 0;
  if (changed && !(source_ && source_->knownHeights()) && takeChangedHeights(*changed)) return;
  if (const RowHeights* known = source_ ? source_->knownHeights() : nullptr; known && known->size() == n) {
    heights_ = *known;  // shares the storage until a height changes: O(1)
    measured_.assign(n, true);
    unmeasured_ = 0;
  } else {
    std::vector<double> heights(n);
    measured_.assign(n, false);
    unmeasured_ = 0;
    for (size_t i = 0; i < n; ++i) {
      RowEstimate e = source_->estimatedHeightOfRow(i);
      heights[i] = std::max(0.0, e.height);
      measured_[i] = e.exact;
      if (!e.exact) ++unmeasured_;
    }
    heights_.reset(std::move(heights));
  }
}

bool RowTableLayout::takeChangedHeights(const std::vector<RowsChanged>& changed) {
  const size_t before = numberOfRows();
  const size_t n = source_ ? source_->numberOfRows() : 0;
  // The stretches must add up: each at its place after the ones above it.
  size_t oldEnd = 0;
  std::ptrdiff_t moved = 0;
  for (const auto& c : changed) {
    if (c.oldBegin < oldEnd || c.oldEnd < c.oldBegin || c.oldEnd > before || c.newEnd < c.newBegin ||
        static_cast<std::ptrdiff_t>(c.newBegin) != static_cast<std::ptrdiff_t>(c.oldBegin) + moved) {
      return false;
    }
    oldEnd = c.oldEnd;
    moved += static_cast<std::ptrdiff_t>(c.newEnd - c.newBegin) - static_cast<std::ptrdiff_t>(c.oldEnd - c.oldBegin);
  }
  if (static_cast<std::ptrdiff_t>(before) + moved != static_cast<std::ptrdiff_t>(n)) return false;
  // From the last stretch up, so that the rows above each keep their places.
  std::vector<double> heights;
  std::vector<uint8_t> exact;
  for (auto c = changed.rbegin(); c != changed.rend(); ++c) {
    heights.clear();
    exact.clear();
    for (size_t row = c->newBegin; row < c->newEnd; ++row) {
      RowEstimate e = source_->estimatedHeightOfRow(row);
      heights.push_back(std::max(0.0, e.height));
      exact.push_back(e.exact);
    }
    const auto first = measured_.begin() + static_cast<std::ptrdiff_t>(c->oldBegin);
    const auto last = measured_.begin() + static_cast<std::ptrdiff_t>(c->oldEnd);
    unmeasured_ -= static_cast<size_t>(std::count(first, last, uint8_t{0}));
    unmeasured_ += static_cast<size_t>(std::count(exact.begin(), exact.end(), uint8_t{0}));
    measured_.insert(measured_.erase(first, last), exact.begin(), exact.end());
    heights_.replace(c->oldBegin, c->oldEnd, heights);
  }
  return true;
}

void RowTableLayout::startSlicesAtView() {
  RowRange view = viewRows();
  below_ = view.end();
  above_ = view.first;
  downNext_ = true;
}

void RowTableLayout::reload(std::optional<double> originY, const std::vector<RowsChanged>* changed) {
  takeHeights(changed);
  // Only the rows in view are measured now; the slices go on with the rows
  // next to them, the rest of the band first.
  if (originY) {
    place(*originY, &RowTableLayout::viewRows);
  } else {
    originY_ = constrainBounds(visibleRect()).y;
    measureRows(&RowTableLayout::viewRows);
  }
  startSlicesAtView();
}

void RowTableLayout::reloadKeeping(size_t row, double offset, const std::vector<RowsChanged>* changed) {
  if (row >= (source_ ? source_->numberOfRows() : 0)) return reload(std::nullopt, changed);
  takeHeights(changed);
  if (double y = heights_.top(row) - offset; y >= maxOriginY()) {
    place(y, &RowTableLayout::viewRows);
  } else {
    // The row stays where it was asked to be while the rows around it are
    // measured (not the row at the top, which may be another one).
    originY_ = std::clamp(y, minOriginY(), maxOriginY());
    measureRows(&RowTableLayout::viewRows, Anchor{row, offset});
  }
  startSlicesAtView();
}

void RowTableLayout::noteHeightChanged(size_t row) {
  if (row >= numberOfRows()) return;
  auto a = anchor();
  measure(row);
  restore(a);
}

Rect RowTableLayout::rectOfRow(size_t row) const {
  return {0, heights_.top(row), width_, heights_.height(row)};
}

RowRange RowTableLayout::rowsInRect(const Rect& rect) const {
  size_t n = numberOfRows();
  double total = heights_.total();
  double top = std::max(rect.y, 0.0);
  double bottom = rect.maxY();
  if (rect.height <= 0 || n == 0 || bottom <= 0) return {0, 0};
  if (top >= total) return {n, 0};
  size_t first = heights_.rowAt(top).value_or(n);
  size_t end = heights_.rowsStartingAbove(bottom);
  return {first, end > first ? end - first : 0};
}

std::optional<size_t> RowTableLayout::rowAtPoint(double, double y) const { return heights_.rowAt(y); }

void RowTableLayout::setViewportSize(double width, double height) {
  width_ = std::max(0.0, width);
  height_ = std::max(0.0, height);
  originY_ = constrainBounds(visibleRect()).y;
  measureRows(&RowTableLayout::bandRows);
}

void RowTableLayout::setContentInsets(double top, double bottom) {
  topInset_ = top;
  bottomInset_ = bottom;
  originY_ = constrainBounds(visibleRect()).y;
}

void RowTableLayout::setOriginY(double y) { place(y, &RowTableLayout::bandRows); }

void RowTableLayout::place(double y, Rows rows) {
  bool atEnd = y >= maxOriginY();
  if (atEnd) measureEnd();
  originY_ = std::clamp(y, minOriginY(), maxOriginY());
  measureRows(rows);
  if (!atEnd) return;
  // Measured rows near the end change where the end is: follow it until the
  // rows around it are all measured (each round measures at least one row).
  while (originY_ != maxOriginY()) {
    originY_ = maxOriginY();
    size_t before = unmeasured_;
    measureRows(rows);
    if (unmeasured_ == before) {
      originY_ = maxOriginY();
      break;
    }
  }
}

void RowTableLayout::measureEnd() {
  // The rows in view at the end are the last ones that fill the viewport
  // above the bottom inset: measured from the bottom up, no row above them is
  // measured because estimates lower than the real heights first put more
  // rows in view.
  const double needed = height_ - bottomInset_;
  double filled = 0;
  for (size_t i = numberOfRows(); i-- > 0 && filled < needed;) {
    if (!measured_[i]) measure(i);
    filled += heights_.height(i);
  }
}

Rect RowTableLayout::constrainBounds(Rect bounds) const {
  bounds.y = std::clamp(bounds.y, minOriginY(), std::max(minOriginY(), heights_.total() + bottomInset_ - bounds.height));
  return bounds;
}

double RowTableLayout::maxOriginY() const {
  return std::max(minOriginY(), heights_.total() + bottomInset_ - height_);
}

RowRange RowTableLayout::viewRows() const { return rowsInRect(visibleRect()); }

RowRange RowTableLayout::bandRows() const {
  if (height_ <= 0) return {0, 0};
  return rowsInRect({0, originY_ - height_, width_, 3 * height_});
}

bool RowTableLayout::measureSlice(const std::function<bool()>& goOn) {
  size_t n = numberOfRows();
  bool rescanned = false;
  while (unmeasured_ > 0 && goOn()) {
    std::optional<size_t> row;
    while (!row && (below_ < n || above_ > 0)) {
      bool down = (downNext_ && below_ < n) || above_ == 0;
      size_t r = down ? below_++ : --above_;
      if (!measured_[r]) {
        row = r;
        downNext_ = !down;
      }
    }
    if (!row) {
      // Every row was passed once; rows skipped then (in the band at the
      // time) are looked at from the start.
      if (rescanned) break;
      rescanned = true;
      below_ = 0;
      above_ = 0;
      continue;
    }
    auto a = anchor();
    measure(*row);
    restore(a);
  }
  return unmeasured_ > 0;
}

std::optional<RowTableLayout::Anchor> RowTableLayout::anchor() const {
  size_t n = numberOfRows();
  if (n == 0) return std::nullopt;
  double y = std::max(originY_, 0.0);
  size_t row = heights_.rowAt(y).value_or(n - 1);
  return Anchor{row, heights_.top(row) - originY_};
}

void RowTableLayout::restore(const std::optional<Anchor>& a) {
  if (a) originY_ = heights_.top(a->row) - a->offset;
  originY_ = std::clamp(originY_, minOriginY(), maxOriginY());
}

bool RowTableLayout::measure(size_t row) {
  double h = source_ ? std::max(0.0, source_->heightOfRow(row)) : heights_.height(row);
  if (!measured_[row]) {
    measured_[row] = true;
    --unmeasured_;
  }
  return heights_.set(row, h) != 0;
}

void RowTableLayout::measureRows(Rows rows, std::optional<Anchor> keep) {
  for (;;) {
    auto a = keep ? keep : anchor();
    RowRange band = (this->*rows)();
    bool any = false;
    for (size_t i = band.first; i < band.end(); ++i) {
      if (measured_[i]) continue;
      measure(i);
      any = true;
    }
    restore(a);
    if (!any) break;
  }
}

}  // namespace platform::ui
