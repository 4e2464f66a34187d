#include "platform/ui/easing.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {
namespace {

// One coordinate of the curve with control values a and b at parameter t.
double Coord(double a, double b, double t) {
  double u = 1 - t;
  return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
}

double Slope(double a, double b, double t) {
  double u = 1 - t;
  return 3 * u * u * a + 6 * u * t * (b - a) + 3 * t * t * (1 - b);
}

}  // namespace

double CubicBezier::operator()(double x) const {
  x = std::clamp(x, 0.0, 1.0);
  if (x == 0 || x == 1) return x;
  // x(t) rises monotonically while both control x lie in 0…1: Newton's steps
  // from t = x, then bisection when a step stalls or leaves the interval.
  double t = x;
  for (int i = 0; i < 8; ++i) {
    double err = Coord(x1_, x2_, t) - x;
    if (std::abs(err) < 1e-9) return Coord(y1_, y2_, t);
    double d = Slope(x1_, x2_, t);
    if (std::abs(d) < 1e-6) break;
    double next = t - err / d;
    if (next < 0 || next > 1) break;
    t = next;
  }
  double lo = 0, hi = 1;
  t = x;
  for (int i = 0; i < 60; ++i) {
    double v = Coord(x1_, x2_, t);
    if (std::abs(v - x) < 1e-9) break;
    (v < x ? lo : hi) = t;
    t = (lo + hi) / 2;
  }
  return Coord(y1_, y2_, t);
}

}  // namespace platform::ui
