/*
 * Fits a picture into bounds by the smaller of the two axis scales and centres it, giving the
 * result as fractions of the bounds.
 */
#include "app/sheets/image_analyzer.h"

#include <algorithm>

namespace app::sheets {

cells::Rect contentsRect(Size picture, Size bounds) {
  if (picture.width <= 0 || picture.height <= 0 || bounds.width <= 0 || bounds.height <= 0) return {0, 0, 1, 1};
  // A 200 by 100 picture in bounds of 100 by 100 gets s = 0.5 and the result {0, 0.25, 1, 0.5}.
  double s = std::min(bounds.width / picture.width, bounds.height / picture.height);
  double w = picture.width * s, h = picture.height * s;
  return {(bounds.width - w) / 2 / bounds.width, (bounds.height - h) / 2 / bounds.height, w / bounds.width,
          h / bounds.height};
}

}  // namespace app::sheets
