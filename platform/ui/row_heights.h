// Row heights with prefix sums (a Fenwick tree): the top of any row, the row
// at a y and a change of one height each take O(log n), so a table of 10,000
// rows of different heights knows every row's place exactly without laying
// the rows out. Plain values, no display needed.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace platform::ui {

class RowHeights {
 public:
  // Replaces every height (O(n)).
  void reset(std::vector<double> heights);
  // Changes one height; returns the change (new minus old).
  double set(size_t row, double height);

  size_t size() const { return heights_.size(); }
  double height(size_t row) const { return heights_[row]; }
  // The sum of the heights above `row`; top(size()) is the total.
  double top(size_t row) const;
  double total() const { return top(size()); }
  // The row whose span top(i) <= y < top(i + 1) holds y; none outside 0…total.
  // Rows of height 0 hold no y.
  std::optional<size_t> rowAt(double y) const;
  // How many rows start above y (top(i) < y).
  size_t rowsStartingAbove(double y) const;

 private:
  std::vector<double> heights_;
  std::vector<double> tree_;  // 1-based Fenwick tree over heights_
  size_t highBit_ = 0;        // largest power of two <= size()
};

}  // namespace platform::ui
