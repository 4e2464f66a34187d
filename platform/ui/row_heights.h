// Row heights with prefix sums (a Fenwick tree): the top of any row, the row
// at a y and a change of one height each take O(log n), so a table of 10,000
// rows of different heights knows every row's place exactly without laying
// the rows out. The tree keeps empty places of height 0 before the first row
// and after the last one, so that rows put in front or at the end (a page of
// older messages, a new one) change only the places they take and those of
// the rows they move. Plain values, no display needed. Copies share their
// storage until one of them changes (a table takes a source's cached heights
// in O(1)).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::ui {

class RowHeights {
 public:
  // Replaces every height (O(n)).
  void reset(std::vector<double> heights);
  // Changes one height; returns the change (new minus old).
  double set(size_t row, double height);
  // The rows [begin, end) replaced by rows of the given heights: O((k + m)
  // log n) for k new rows and the m rows moved on the nearer side (those
  // above the change or those below it), O(n) when the room there is used up.
  void replace(size_t begin, size_t end, std::span<const double> heights);

  size_t size() const { return sums_ ? sums_->count : 0; }
  double height(size_t row) const { return sums_->heights[sums_->first + row]; }
  // The sum of the heights above `row`; top(size()) is the total.
  double top(size_t row) const;
  double total() const { return top(size()); }
  // The row whose span top(i) <= y < top(i + 1) holds y; none outside 0…total.
  // Rows of height 0 hold no y.
  std::optional<size_t> rowAt(double y) const;
  // How many rows start above y (top(i) < y).
  size_t rowsStartingAbove(double y) const;

 private:
  // Places [0, first) and [first + count, heights.size()) are empty (0).
  struct Sums {
    std::vector<double> heights;  // by place
    std::vector<double> tree;     // 1-based Fenwick tree over the places
    size_t first = 0;             // the place of row 0
    size_t count = 0;             // rows
    size_t highBit = 0;           // largest power of two <= heights.size()
  };
  // The sums over `heights` with the rows starting at place `first`.
  static std::shared_ptr<Sums> Build(std::vector<double> heights, size_t first, size_t count);
  // The storage, made this copy's own.
  Sums& own();
  void add(Sums& sums, size_t place, double delta);
  std::shared_ptr<const Sums> sums_;  // shared by copies; none: no rows
};

}  // namespace platform::ui
