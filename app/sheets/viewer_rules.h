// The media viewer's rules as plain values: the window's size for an entry,
// where a picture sits inside a rectangle, which view shows an entry, and the
// window's title.
#pragma once

#include <optional>
#include <string>

#include "app/cells/bubble_geometry.h"
#include "app/chat/media_viewer_port.h"

namespace app::sheets {

using chat::MediaViewerItem;
using chat::PixelSize;

inline constexpr double kViewerInset = 60;
inline constexpr double kViewerMinWidth = 320, kViewerMinHeight = 240;
// Without a monitor, and the size of an entry without a picture size.
inline constexpr cells::Rect kFallbackScreen{0, 0, 1440, 900};
inline constexpr PixelSize kFileSize{900, 700};

// The window for an entry on a monitor (its geometry; none: the fallback
// screen): the entry's size scaled down to fit the monitor inset by 60 on
// every side, never above its own size, at least 320 × 240, centred on the
// monitor.
cells::Rect windowFrame(const std::optional<PixelSize>& pixelSize, const std::optional<cells::Rect>& monitor);

// The picture aspect-fitted and centred in `frame`; the frame itself without
// a usable pixel size.
cells::Rect imageRect(const std::optional<PixelSize>& pixelSize, const cells::Rect& frame);

enum class ViewKind { picture, movie, file };
// Movies by their extension's type; pictures need a pixel size; the rest are files.
ViewKind viewKind(const MediaViewerItem& item);

// The title, with " (N of M)" when there are two or more entries.
std::string viewerTitle(const std::string& title, int index, int count);

}  // namespace app::sheets
