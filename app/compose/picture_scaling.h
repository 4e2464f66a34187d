// Shrinking RGB pictures: each new pixel is the average of the area of the
// old picture it covers (a box filter), computed in fixed point one axis after
// the other. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace app::compose {

struct RgbRows {
  uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;  // bytes from one row to the next (at least 3 × width)
};

// Fills `to` with `from` scaled to `to`'s size. Meant for shrinking; where a
// side grows, each new pixel averages the one or two old pixels under it.
// Every side of both must be positive.
void scaleRgbByArea(const RgbRows& from, const RgbRows& to);

}  // namespace app::compose
