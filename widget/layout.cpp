/*
 * Maps a family to its grid and first window size, and splits an area into cell frames. The
 * functions keep no state; cellFrames takes its row height from avatarSide. A value outside the
 * enum gets the small family's figures.
 */
#include "widget/layout.h"

#include <algorithm>

namespace widget {

GridSize gridSize(Family family) {
  switch (family) {
    case Family::small:
      return {2, 2};
    case Family::medium:
      return {4, 2};
    case Family::large:
      return {4, 4};
    case Family::extraLarge:
      return {6, 3};
  }
  return {2, 2};
}

std::optional<Family> ParseFamily(std::string_view name) {
  if (name == "small") return Family::small;
  if (name == "medium") return Family::medium;
  if (name == "large") return Family::large;
  if (name == "extra-large") return Family::extraLarge;
  return std::nullopt;
}

Size defaultSize(Family family) {
  switch (family) {
    case Family::small:
      return {170, 170};
    case Family::medium:
      return {364, 170};
    case Family::large:
      return {364, 382};
    case Family::extraLarge:
      return {780, 382};
  }
  return {170, 170};
}

double avatarSide(double width, double height, GridSize grid, double nameLine) {
  // For 348 by 154, a 4 by 2 grid and a name line of 12, height allows (154 − 8) / 2 − 2 − 12 = 59
  // and width (348 − 24) / 4 = 81, so the side is 59.
  double byHeight = (height - kSpacing * (grid.rows - 1)) / grid.rows - 2 - nameLine;
  double byWidth = (width - kSpacing * (grid.columns - 1)) / grid.columns;
  return std::max(kMinAvatarSide, std::min(byHeight, byWidth));
}

std::vector<CellFrame> cellFrames(double width, double height, GridSize grid, int count, double nameLine) {
  // A negative count becomes 0, and a grid of capacity 0 returns before the divisions.
  count = std::clamp(count, 0, grid.capacity());
  if (count == 0) return {};
  double side = avatarSide(width, height, grid, nameLine);
  double columnWidth = std::max(0.0, (width - kSpacing * (grid.columns - 1)) / grid.columns);
  double rowHeight = side + 2 + nameLine;
  // Rounded up: 5 cells in 4 columns take (5 + 3) / 4 = 2 rows.
  int rows = (count + grid.columns - 1) / grid.columns;
  double block = rows * rowHeight + kSpacing * (rows - 1);
  // Negative when the minimum avatar side makes the rows taller than the area; the block then
  // sticks out equally above and below.
  double top = (height - block) / 2;
  std::vector<CellFrame> out;
  for (int i = 0; i < count; ++i) {
    int column = i % grid.columns, row = i / grid.columns;
    out.push_back({column * (columnWidth + kSpacing), top + row * (rowHeight + kSpacing), columnWidth, rowHeight});
  }
  return out;
}

}  // namespace widget
