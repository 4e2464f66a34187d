// Row heights with prefix sums (a Fenwick tree): the top of any row, the row
// at a y and a change of one height each take O(log n), so a table of 10,000
// rows of different heights knows every row's place exactly without laying
// the rows out. Plain values, no display needed. Copies share their storage
// until one of them changes (a table takes a source's cached heights in
// O(1)).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace platform::ui {

class RowHeights {
 public:
  // Replaces every height (O(n)).
  void reset(std::vector<double> heights);
  // Changes one height; returns the change (new minus old).
  double set(size_t row, double height);

  size_t size() const { return sums_ ? sums_->heights.size() : 0; }
  double height(size_t row) const { return sums_->heights[row]; }
  // The sum of the heights above `row`; top(size()) is the total.
  double top(size_t row) const;
  double total() const { return top(size()); }
  // The row whose span top(i) <= y < top(i + 1) holds y; none outside 0…total.
  // Rows of height 0 hold no y.
  std::optional<size_t> rowAt(double y) const;
  // How many rows start above y (top(i) < y).
  size_t rowsStartingAbove(double y) const;

 private:
  struct Sums {
    std::vector<double> heights;
    std::vector<double> tree;  // 1-based Fenwick tree over heights
    size_t highBit = 0;        // largest power of two <= heights.size()
  };
  std::shared_ptr<const Sums> sums_;  // shared by copies; none: no rows
};

}  // namespace platform::ui
