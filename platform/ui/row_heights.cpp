#include "platform/ui/row_heights.h"

#include <algorithm>

namespace platform::ui {

void RowHeights::reset(std::vector<double> heights) {
  auto sums = std::make_shared<Sums>();
  sums->heights = std::move(heights);
  size_t n = sums->heights.size();
  auto& tree = sums->tree;
  tree.assign(n + 1, 0);
  for (size_t i = 1; i <= n; ++i) {
    tree[i] += sums->heights[i - 1];
    size_t parent = i + (i & -i);
    if (parent <= n) tree[parent] += tree[i];
  }
  sums->highBit = 1;
  while (sums->highBit * 2 <= n) sums->highBit *= 2;
  if (n == 0) sums->highBit = 0;
  sums_ = std::move(sums);
}

double RowHeights::set(size_t row, double height) {
  double delta = height - sums_->heights[row];
  if (delta == 0) return 0;
  // A copy shares the storage: the change goes into storage of its own.
  std::shared_ptr<Sums> own = sums_.use_count() == 1 ? std::const_pointer_cast<Sums>(sums_)
                                                     : std::make_shared<Sums>(*sums_);
  own->heights[row] = height;
  for (size_t i = row + 1; i < own->tree.size(); i += i & -i) own->tree[i] += delta;
  sums_ = std::move(own);
  return delta;
}

double RowHeights::top(size_t row) const {
  double sum = 0;
  for (size_t i = row; i > 0; i -= i & -i) sum += sums_->tree[i];
  return sum;
}

std::optional<size_t> RowHeights::rowAt(double y) const {
  if (y < 0 || size() == 0) return std::nullopt;
  const auto& tree = sums_->tree;
  // The largest count of rows whose heights sum to at most y: the next row holds y.
  size_t pos = 0;
  double rest = y;
  for (size_t step = sums_->highBit; step > 0; step /= 2) {
    if (pos + step < tree.size() && tree[pos + step] <= rest) {
      pos += step;
      rest -= tree[pos];
    }
  }
  if (pos >= size()) return std::nullopt;
  return pos;
}

size_t RowHeights::rowsStartingAbove(double y) const {
  if (y <= 0 || size() == 0) return 0;
  const auto& tree = sums_->tree;
  // The largest count c of rows whose heights sum to less than y: rows 0…c start above y.
  size_t pos = 0;
  double rest = y;
  for (size_t step = sums_->highBit; step > 0; step /= 2) {
    if (pos + step < tree.size() && tree[pos + step] < rest) {
      pos += step;
      rest -= tree[pos];
    }
  }
  return std::min(pos + 1, size());
}

}  // namespace platform::ui
