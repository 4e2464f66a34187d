// Timing curves for animations: a cubic Bézier from (0, 0) to (1, 1) with two
// control points, as the timing functions of the platform's animations are
// given. libadwaita's timed animations know only a fixed set of easings; an
// animation runs them linearly from 0 to 1 and maps its progress through one
// of these. A control point's y may leave 0…1, so the curve overshoots.
#pragma once

namespace platform::ui {

class CubicBezier {
 public:
  constexpr CubicBezier(double x1, double y1, double x2, double y2) : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}

  // The curve's y at time x (x clamped to 0…1): 0 at 0 and 1 at 1.
  double operator()(double x) const;

  static constexpr CubicBezier linear() { return {0, 0, 1, 1}; }
  static constexpr CubicBezier easeIn() { return {0.42, 0, 1, 1}; }
  static constexpr CubicBezier easeOut() { return {0, 0, 0.58, 1}; }
  static constexpr CubicBezier easeInEaseOut() { return {0.42, 0, 0.58, 1}; }

 private:
  double x1_, y1_, x2_, y2_;
};

}  // namespace platform::ui
