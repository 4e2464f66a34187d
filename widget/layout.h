// The widget's grid as plain geometry: the families' columns and rows, the
// avatar side for an area, and where each cell goes. Sizes in points (GTK
// logical pixels).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace widget {

enum class Family { small, medium, large, extraLarge };

struct GridSize {
  int columns = 2;
  int rows = 2;
  int capacity() const { return columns * rows; }
  bool operator==(const GridSize&) const = default;
};

GridSize gridSize(Family family);
// "small", "medium", "large", "extra-large"; none for anything else.
std::optional<Family> ParseFamily(std::string_view name);
// The window's first size for the family, as the desktop's widgets of that family.
struct Size {
  int width = 0;
  int height = 0;
};
Size defaultSize(Family family);

inline constexpr double kSpacing = 8;     // between columns and between rows
inline constexpr double kGridMargin = 8;  // around the grid, inside the widget's edges
inline constexpr double kNameHeight = 14;  // the name line and the 2 points above it
inline constexpr double kMinAvatarSide = 20;

// S = max(20, min((H − 8(rows − 1)) / rows − 2 − the name line, (W − 8(columns − 1)) / columns)),
// the name line 12 unless given (the view passes its label's height).
double avatarSide(double width, double height, GridSize grid, double nameLine = kNameHeight - 2);

struct CellFrame {
  double x = 0, y = 0, width = 0, height = 0;
};
// The frames of `count` cells (at most the grid's capacity) filling rows left
// to right: equal columns 8 apart across the width, rows S + 2 + the name
// line high and 8 apart, the block of rows centred vertically. S is computed
// for the whole grid, however few cells there are.
std::vector<CellFrame> cellFrames(double width, double height, GridSize grid, int count,
                                  double nameLine = kNameHeight - 2);

}  // namespace widget
