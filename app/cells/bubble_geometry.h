// The shapes of a message bubble as plain values: its corner radius, what
// it fills with (a solid colour, a vertical gradient over an area, or
// nothing), and the outline of the tail that joins the last bubble of a run
// to its sender's side. GTK coordinates: y grows downwards.
#pragma once

#include <vector>

#include "app/cells/palette.h"

namespace app::cells {

// min(height ÷ 2, 17): bubbles up to 34 high are capsules.
double bubbleCornerRadius(double height);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};

// What a bubble paints inside its rounded outline.
struct BubbleFill {
  enum class Kind { solid, gradient, none };
  Kind kind = Kind::solid;
  Rgba color;                 // solid
  std::vector<Rgba> colors;   // gradient, top to bottom, evenly spaced
  Rect area;                  // gradient: where it is spread, in the bubble's coordinates
};

// Two or more gradient colours: the gradient over `area` (nothing while the
// area is empty); otherwise the solid colour.
BubbleFill bubbleFill(Rgba color, const std::vector<Rgba>& gradientColors, Rect gradientArea);

enum class TailSide { leading, trailing };

struct PathStep {
  enum class Kind { move, line, curve, close };
  Kind kind = Kind::move;
  double x = 0, y = 0;                        // the end point
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;      // curve control points
  bool operator==(const PathStep&) const = default;
};

// The tail's outline in a width × height box: a block covering the
// bubble's bottom corner on the sender's side and a tip reaching 5.5 beyond
// it; mirrored for `leading`. A straight piece of zero length is left out.
std::vector<PathStep> bubbleTailPath(double width, double height, TailSide side);

// The tail's box for a bubble of that height: r = bubbleCornerRadius high,
// r + 5.5 wide.
inline double bubbleTailHeight(double bubbleHeight) { return bubbleCornerRadius(bubbleHeight); }
inline double bubbleTailWidth(double bubbleHeight) { return bubbleCornerRadius(bubbleHeight) + 5.5; }

}  // namespace app::cells
