#include "platform/ui/row_heights.h"

#include <algorithm>

namespace platform::ui {

namespace {
// The empty places kept on each side of the rows when the sums are built.
size_t RoomFor(size_t rows) { return 64 + rows / 4; }
}  // namespace

std::shared_ptr<RowHeights::Sums> RowHeights::Build(std::vector<double> heights, size_t first, size_t count) {
  auto sums = std::make_shared<Sums>();
  sums->heights = std::move(heights);
  sums->first = first;
  sums->count = count;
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
  return sums;
}

void RowHeights::reset(std::vector<double> heights) {
  const size_t count = heights.size(), room = RoomFor(count);
  heights.insert(heights.begin(), room, 0.0);
  heights.resize(room + count + room, 0.0);
  sums_ = Build(std::move(heights), room, count);
}

RowHeights::Sums& RowHeights::own() {
  // A copy shares the storage: a change goes into storage of its own.
  if (sums_.use_count() != 1) sums_ = std::make_shared<Sums>(*sums_);
  return const_cast<Sums&>(*sums_);
}

void RowHeights::add(Sums& sums, size_t place, double delta) {
  for (size_t i = place + 1; i < sums.tree.size(); i += i & -i) sums.tree[i] += delta;
}

double RowHeights::set(size_t row, double height) {
  double delta = height - sums_->heights[sums_->first + row];
  if (delta == 0) return 0;
  Sums& sums = own();
  sums.heights[sums.first + row] = height;
  add(sums, sums.first + row, delta);
  return delta;
}

void RowHeights::replace(size_t begin, size_t end, std::span<const double> heights) {
  const size_t count = size();
  end = std::min(end, count);
  begin = std::min(begin, end);
  const size_t removed = end - begin, added = heights.size();
  const size_t newCount = count - removed + added;
  if (!sums_ || (removed == 0 && added == 0)) {
    if (!sums_) reset({heights.begin(), heights.end()});
    return;
  }
  // The rows on the nearer side of the change move by the difference; the
  // places they and the new rows take get their heights.
  const size_t first = sums_->first, places = sums_->heights.size();
  const bool moveAbove = begin < count - end;
  const bool fits = moveAbove ? first + removed >= added : first + newCount <= places;
  if (!fits) {
    // No room left on that side: built anew with room on both sides.
    const size_t room = RoomFor(newCount);
    std::vector<double> all(room + newCount + room, 0.0);
    const double* old = sums_->heights.data() + first;
    std::copy(old, old + begin, all.begin() + static_cast<std::ptrdiff_t>(room));
    std::copy(heights.begin(), heights.end(), all.begin() + static_cast<std::ptrdiff_t>(room + begin));
    std::copy(old + end, old + count, all.begin() + static_cast<std::ptrdiff_t>(room + begin + added));
    sums_ = Build(std::move(all), room, newCount);
    return;
  }
  Sums& sums = own();
  // The new heights of the places from `lo` to `hi`, old rows and new.
  const size_t newFirst = moveAbove ? first + removed - added : first;
  const size_t lo = moveAbove ? std::min(first, newFirst) : first + begin;
  const size_t hi = moveAbove ? first + end : std::max(first + count, newFirst + newCount);
  std::vector<double> now(hi - lo, 0.0);
  auto at = [&](size_t place) { return now.begin() + static_cast<std::ptrdiff_t>(place - lo); };
  const double* old = sums.heights.data();
  if (moveAbove) {
    std::copy(old + first, old + first + begin, at(newFirst));
    std::copy(heights.begin(), heights.end(), at(newFirst + begin));
  } else {
    std::copy(heights.begin(), heights.end(), at(first + begin));
    std::copy(old + first + end, old + first + count, at(first + begin + added));
  }
  for (size_t place = lo; place < hi; ++place) {
    const double delta = *at(place) - sums.heights[place];
    if (delta == 0) continue;
    sums.heights[place] = *at(place);
    add(sums, place, delta);
  }
  sums.first = newFirst;
  sums.count = newCount;
}

double RowHeights::top(size_t row) const {
  if (!sums_) return 0;
  // The empty places in front add nothing.
  double sum = 0;
  for (size_t i = sums_->first + row; i > 0; i -= i & -i) sum += sums_->tree[i];
  return sum;
}

std::optional<size_t> RowHeights::rowAt(double y) const {
  if (y < 0 || size() == 0) return std::nullopt;
  const auto& tree = sums_->tree;
  // The largest count of places whose heights sum to at most y: the next
  // place holds y (at or after the first row's, as the places before are empty).
  size_t pos = 0;
  double rest = y;
  for (size_t step = sums_->highBit; step > 0; step /= 2) {
    if (pos + step < tree.size() && tree[pos + step] <= rest) {
      pos += step;
      rest -= tree[pos];
    }
  }
  if (pos < sums_->first || pos - sums_->first >= size()) return std::nullopt;
  return pos - sums_->first;
}

size_t RowHeights::rowsStartingAbove(double y) const {
  if (y <= 0 || size() == 0) return 0;
  const auto& tree = sums_->tree;
  // The largest count c of places whose heights sum to less than y: rows up
  // to place c start above y.
  size_t pos = 0;
  double rest = y;
  for (size_t step = sums_->highBit; step > 0; step /= 2) {
    if (pos + step < tree.size() && tree[pos + step] < rest) {
      pos += step;
      rest -= tree[pos];
    }
  }
  if (pos < sums_->first) return 0;
  return std::min(pos - sums_->first + 1, size());
}

}  // namespace platform::ui
