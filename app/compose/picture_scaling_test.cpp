// Shrinking by area: every new pixel is, within one level, the exact average
// of the old area it covers, and the bytes past a row's pixels are left alone.
#include "app/compose/picture_scaling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace app::compose {
namespace {

// The exact area average of new pixel (x, y), channel c.
double Reference(const RgbRows& from, int toWidth, int toHeight, int x, int y, int c) {
  const double sx = double(from.width) / toWidth, sy = double(from.height) / toHeight;
  auto overlap = [](double a, double b, int j) { return std::max(0.0, std::min(b, j + 1.0) - std::max(a, double(j))); };
  double sum = 0;
  for (int j = 0; j < from.height; ++j) {
    const double wy = overlap(y * sy, (y + 1) * sy, j);
    if (wy == 0) continue;
    for (int i = 0; i < from.width; ++i) {
      const double wx = overlap(x * sx, (x + 1) * sx, i);
      sum += wx * wy * from.pixels[size_t(j) * from.stride + size_t(i) * 3 + size_t(c)];
    }
  }
  return sum / (sx * sy);
}

TEST(AreaScaling, NewPixelsAreTheAveragesOfTheAreasTheyCover) {
  struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
    double tolerance;  // levels: rounding, and weights in 1/256 between rows
  } cases[] = {
      {75, 50, 72, 48, 1.5},  // a photo's last few percent
      {16, 8, 12, 6, 1.5},    // a JPEG's eighth brought to the bound
      {9, 7, 4, 3, 1.5},      // uneven shares
      {100, 3, 7, 1, 1.5},    // many old pixels to one
      {1, 40, 1, 9, 1.5},     // one column
      {5, 4, 5, 4, 0},        // the same size: a copy
      {3, 2, 5, 4, 1.5},      // growing averages the pixels underneath
      {1, 1, 1, 1, 0},
  };
  uint32_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fromWidth << "x" << c.fromHeight << " -> " << c.toWidth << "x" << c.toHeight);
    // Noise, so that any wrong weight or misplaced sample shows; rows padded.
    const size_t fromStride = size_t(c.fromWidth) * 3 + 5, toStride = size_t(c.toWidth) * 3 + 3;
    std::vector<uint8_t> in(fromStride * size_t(c.fromHeight));
    for (auto& b : in) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    std::vector<uint8_t> out(toStride * size_t(c.toHeight), 0xAB);
    const RgbRows from{in.data(), c.fromWidth, c.fromHeight, fromStride};
    scaleRgbByArea(from, {out.data(), c.toWidth, c.toHeight, toStride});
    double worst = 0;
    for (int y = 0; y < c.toHeight; ++y) {
      for (int x = 0; x < c.toWidth; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          const double got = out[size_t(y) * toStride + size_t(x) * 3 + size_t(ch)];
          worst = std::max(worst, std::abs(got - Reference(from, c.toWidth, c.toHeight, x, y, ch)));
        }
      }
      for (size_t pad = size_t(c.toWidth) * 3; pad < toStride; ++pad) EXPECT_EQ(out[size_t(y) * toStride + pad], 0xAB);
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(AreaScaling, OneColourStaysExactlyThatColour) {
  // The weights of each new pixel add up to exactly one: no drift at any size.
  const int fromWidth = 750, fromHeight = 500;
  std::vector<uint8_t> in(size_t(fromWidth) * fromHeight * 3);
  for (size_t i = 0; i < in.size(); ++i) in[i] = i % 3 == 0 ? 255 : i % 3 == 1 ? 0 : 77;
  for (const auto& [w, h] : {std::pair{720, 480}, std::pair{333, 17}, std::pair{1, 1}, std::pair{749, 499}}) {
    std::vector<uint8_t> out(size_t(w) * h * 3);
    scaleRgbByArea({in.data(), fromWidth, fromHeight, size_t(fromWidth) * 3}, {out.data(), w, h, size_t(w) * 3});
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i % 3]) << w << "x" << h << " at " << i;
  }
}

}  // namespace
}  // namespace app::compose
