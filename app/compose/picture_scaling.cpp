#include "app/compose/picture_scaling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace app::compose {
namespace {

// Weights are fractions of a unit: 1 << kRowBits between rows, so that a
// blended row keeps its sums exactly in 16 bits (vector-friendly), and
// 1 << kColumnBits between columns, in 32 bits. Only the last pass rounds.
constexpr int kRowBits = 8;
constexpr int kColumnBits = 14;

// The old pixels one new pixel covers along one axis, and their weights.
struct Span {
  int first = 0;
  int count = 0;
  size_t weights = 0;  // index of its first weight
};

struct Axis {
  std::vector<Span> spans;
  std::vector<uint32_t> weights;
};

// New pixel i covers old pixels [i × step, (i + 1) × step); each old pixel
// weighs the part of it that lies inside. The weights are rounded from running
// sums, so that those of one new pixel add up to exactly `unit`.
Axis AreaWeights(int from, int to, uint32_t unit) {
  Axis axis;
  axis.spans.reserve(size_t(to));
  axis.weights.reserve(size_t(to) * size_t(from / to + 2));
  const double step = double(from) / to;
  std::vector<uint32_t> w;
  for (int i = 0; i < to; ++i) {
    const double a = i * step, b = std::min(double(from), (i + 1) * step);
    const int first = std::clamp(int(std::floor(a)), 0, from - 1);
    const int last = std::clamp(int(std::ceil(b)) - 1, first, from - 1);
    w.clear();
    uint32_t before = 0;
    for (int j = first; j <= last; ++j) {
      const uint32_t upTo =
          j == last ? unit : uint32_t(std::lround((std::min(b, j + 1.0) - a) / (b - a) * unit));
      w.push_back(upTo - before);
      before = upTo;
    }
    // Rounding can leave an old pixel at either end with nothing to give.
    size_t lo = 0, hi = w.size();
    while (hi - lo > 1 && w[lo] == 0) ++lo;
    while (hi - lo > 1 && w[hi - 1] == 0) --hi;
    axis.spans.push_back({first + int(lo), int(hi - lo), axis.weights.size()});
    axis.weights.insert(axis.weights.end(), w.begin() + std::ptrdiff_t(lo), w.begin() + std::ptrdiff_t(hi));
  }
  return axis;
}

// Eight samples at a time, in the 16-bit lanes of one SSE2 register.
using Bytes8 = uint8_t __attribute__((vector_size(8)));
using Lanes8 = uint16_t __attribute__((vector_size(16)));

Lanes8 LoadBytes(const uint8_t* p) {
  Bytes8 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, Lanes8);
}
Lanes8 LoadLanes(const uint16_t* p) {
  Lanes8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// mid = w × row for the first old row, mid += w × row for the others.
void AddRow(const uint8_t* __restrict row, uint16_t w, bool first, uint16_t* __restrict mid, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    Lanes8 v = LoadBytes(row + k) * w;
    if (!first) v += LoadLanes(mid + k);
    std::memcpy(mid + k, &v, sizeof v);
  }
  for (; k < n; ++k) mid[k] = uint16_t((first ? 0 : mid[k]) + w * row[k]);
}

// One new row from the old rows of `span`, its samples scaled by 1 << kRowBits.
// The weights add up to that unit, so no sum exceeds 255 << kRowBits.
void BlendRows(const RgbRows& from, const Axis& rows, const Span& span, uint16_t* mid) {
  const size_t n = size_t(from.width) * 3;
  const uint32_t* w = rows.weights.data() + span.weights;
  for (int t = 0; t < span.count; ++t) {
    AddRow(from.pixels + size_t(span.first + t) * from.stride, uint16_t(w[t]), t == 0, mid, n);
  }
}

// One row of the new picture from a blended row.
void BlendColumns(const uint16_t* __restrict mid, const Axis& columns, uint8_t* __restrict out) {
  constexpr int shift = kRowBits + kColumnBits;
  constexpr uint32_t half = 1u << (shift - 1);
  for (const Span& span : columns.spans) {
    const uint16_t* p = mid + size_t(span.first) * 3;
    const uint32_t* w = columns.weights.data() + span.weights;
    uint32_t r = half, g = half, b = half;
    for (int t = 0; t < span.count; ++t, p += 3) {
      r += w[t] * p[0];
      g += w[t] * p[1];
      b += w[t] * p[2];
    }
    out[0] = uint8_t(r >> shift);
    out[1] = uint8_t(g >> shift);
    out[2] = uint8_t(b >> shift);
    out += 3;
  }
}

}  // namespace

void scaleRgbByArea(const RgbRows& from, const RgbRows& to) {
  const Axis rows = AreaWeights(from.height, to.height, 1u << kRowBits);
  const Axis columns = AreaWeights(from.width, to.width, 1u << kColumnBits);
  std::vector<uint16_t> mid(size_t(from.width) * 3);
  for (int y = 0; y < to.height; ++y) {
    BlendRows(from, rows, rows.spans[size_t(y)], mid.data());
    BlendColumns(mid.data(), columns, to.pixels + size_t(y) * to.stride);
  }
}

}  // namespace app::compose
