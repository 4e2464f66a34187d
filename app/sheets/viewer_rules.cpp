/*
 * Computes the media viewer's window rectangle, the picture's place in a frame, the kind of view
 * and the title, keeping no state. The optional pixel size steers the first three: without it the
 * window takes kFileSize, the picture the whole frame, and the entry counts as a file.
 */
#include "app/sheets/viewer_rules.h"

#include <algorithm>
#include <cmath>

#include "platform/mime/registry.h"

namespace app::sheets {

cells::Rect windowFrame(const std::optional<PixelSize>& pixelSize, const std::optional<cells::Rect>& monitor) {
  cells::Rect screen = monitor.value_or(kFallbackScreen);
  double availW = screen.width - 2 * kViewerInset, availH = screen.height - 2 * kViewerInset;
  PixelSize source = pixelSize.value_or(kFileSize);
  // Starting at 1 prevents enlarging; a zero side is skipped, not divided by.
  double scale = 1;
  if (source.width > 0) scale = std::min(scale, availW / source.width);
  if (source.height > 0) scale = std::min(scale, availH / source.height);
  // The minimum applies to each side after scaling, so the proportions may change.
  double w = std::max(std::round(source.width * scale), kViewerMinWidth);
  double h = std::max(std::round(source.height * scale), kViewerMinHeight);
  return {screen.x + (screen.width - w) / 2, screen.y + (screen.height - h) / 2, w, h};
}

cells::Rect imageRect(const std::optional<PixelSize>& pixelSize, const cells::Rect& frame) {
  if (!pixelSize || pixelSize->width <= 0 || pixelSize->height <= 0) return frame;
  // Unlike windowFrame, this may enlarge.
  double s = std::min(frame.width / pixelSize->width, frame.height / pixelSize->height);
  double w = pixelSize->width * s, h = pixelSize->height * s;
  return {frame.x + (frame.width - w) / 2, frame.y + (frame.height - h) / 2, w, h};
}

ViewKind viewKind(const MediaViewerItem& item) {
  if (!item.pixelSize) return ViewKind::file;
  std::string ext = item.url.extension().string();
  if (!ext.empty()) {
    std::string type = platform::mime::SystemRegistry().TypeByExtension(ext);
    if (type.starts_with("video/")) return ViewKind::movie;
  }
  return ViewKind::picture;
}

std::string viewerTitle(const std::string& title, int index, int count) {
  // `index` counts from 0.
  if (count < 2) return title;
  return title + " (" + std::to_string(index + 1) + " of " + std::to_string(count) + ")";
}

}  // namespace app::sheets
