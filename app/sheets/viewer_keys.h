// The viewer window's keys, by the key value and modifier state GDK gives:
// Escape, Space, Left and Right with none of Ctrl, Alt or Super held; the
// zoom keys "=", "+", "-" and "0" with Ctrl and neither Alt nor Super (Shift
// may be held, which "+" needs on many layouts).
#pragma once

#include <optional>

#include "app/sheets/zoom_layout.h"

namespace app::sheets {

enum class ViewerKey { escape, space, left, right };

std::optional<ViewerKey> viewerKey(unsigned keyval, unsigned modifierState);
std::optional<Zoom> zoomKey(unsigned keyval, unsigned modifierState);

}  // namespace app::sheets
