#include "platform/ui/row_heights.h"

#include <algorithm>

namespace platform::ui {

void RowHeights::reset(std::vector<double> heights) {
  heights_ = std::move(heights);
  size_t n = heights_.size();
  tree_.assign(n + 1, 0);
  for (size_t i = 1; i <= n; ++i) {
    tree_[i] += heights_[i - 1];
    size_t parent = i + (i & -i);
    if (parent <= n) tree_[parent] += tree_[i];
  }
  highBit_ = 1;
  while (highBit_ * 2 <= n) highBit_ *= 2;
  if (n == 0) highBit_ = 0;
}

double RowHeights::set(size_t row, double height) {
  double delta = height - heights_[row];
  if (delta == 0) return 0;
  heights_[row] = height;
  for (size_t i = row + 1; i < tree_.size(); i += i & -i) tree_[i] += delta;
  return delta;
}

double RowHeights::top(size_t row) const {
  double sum = 0;
  for (size_t i = row; i > 0; i -= i & -i) sum += tree_[i];
  return sum;
}

std::optional<size_t> RowHeights::rowAt(double y) const {
  if (y < 0 || heights_.empty()) return std::nullopt;
  // The largest count of rows whose heights sum to at most y: the next row holds y.
  size_t pos = 0;
  double rest = y;
  for (size_t step = highBit_; step > 0; step /= 2) {
    if (pos + step < tree_.size() && tree_[pos + step] <= rest) {
      pos += step;
      rest -= tree_[pos];
    }
  }
  if (pos >= heights_.size()) return std::nullopt;
  return pos;
}

size_t RowHeights::rowsStartingAbove(double y) const {
  if (y <= 0 || heights_.empty()) return 0;
  // The largest count c of rows whose heights sum to less than y: rows 0…c start above y.
  size_t pos = 0;
  double rest = y;
  for (size_t step = highBit_; step > 0; step /= 2) {
    if (pos + step < tree_.size() && tree_[pos + step] < rest) {
      pos += step;
      rest -= tree_[pos];
    }
  }
  return std::min(pos + 1, heights_.size());
}

}  // namespace platform::ui
