/*
 * Computes bubble fills and tail outlines as plain values that drawing code can use without
 * further geometry.
 */
#include "app/cells/bubble_geometry.h"

#include <algorithm>

namespace app::cells {

double bubbleCornerRadius(double height) { return std::min(height / 2, 17.0); }

BubbleFill bubbleFill(Rgba color, const std::vector<Rgba>& gradientColors, Rect gradientArea) {
  BubbleFill fill;
  if (gradientColors.size() >= 2) {
    // An empty area gives none, not the solid colour.
    fill.kind = gradientArea.empty() ? BubbleFill::Kind::none : BubbleFill::Kind::gradient;
    fill.colors = gradientColors;
    fill.area = gradientArea;
  } else {
    fill.kind = BubbleFill::Kind::solid;
    fill.color = color;
  }
  return fill;
}

std::vector<PathStep> bubbleTailPath(double w, double h, TailSide side) {
  using K = PathStep::Kind;
  // The bubble's own edge inside the box: a width of 22.5 gives 17.
  const double s = w - 5.5;
  // Drawn y-up from the bottom left; flipped to y-down (and mirrored) below.
  std::vector<PathStep> up;
  up.push_back({K::move, 0, 0});
  up.push_back({K::line, 0, h});
  up.push_back({K::line, s, h});
  // At height 17 this steps down to 11; at height 8 the pen is already at the curve's start.
  if (std::min(h, 11.0) != h) up.push_back({K::line, s, std::min(h, 11.0)});
  up.push_back({K::curve, w, 0, s, 5, w - 1.5, 2.5});
  up.push_back({K::curve, s - 6, 0, s + 1, 1.6, s - 3, 0});
  up.push_back({K::close});
  for (auto& p : up) {
    // Close has no point, so its zeros must not be flipped.
    if (p.kind == K::close) continue;
    auto fx = [&](double x) { return side == TailSide::leading ? w - x : x; };
    p.x = fx(p.x);
    p.y = h - p.y;
    if (p.kind == K::curve) {
      p.x1 = fx(p.x1);
      p.x2 = fx(p.x2);
      p.y1 = h - p.y1;
      p.y2 = h - p.y2;
    }
  }
  return up;
}

}  // namespace app::cells
