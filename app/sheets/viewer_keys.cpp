/*
 * Turns a GDK key value and modifier mask into viewer commands through two tables divided by Ctrl:
 * viewerKey refuses it and zoomKey requires it, while both refuse the modifiers in
 * kOtherModifiers. One key press therefore cannot match both, and a caller may ask them in either
 * order. Other state bits, such as Shift, are ignored.
 */
#include "app/sheets/viewer_keys.h"

#include <gdk/gdk.h>

namespace app::sheets {

namespace {
constexpr unsigned kOtherModifiers = GDK_ALT_MASK | GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK;
}

std::optional<ViewerKey> viewerKey(unsigned keyval, unsigned modifierState) {
  if (modifierState & (GDK_CONTROL_MASK | kOtherModifiers)) return std::nullopt;
  switch (keyval) {
    case GDK_KEY_Escape:
      return ViewerKey::escape;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return ViewerKey::space;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return ViewerKey::left;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return ViewerKey::right;
    default:
      return std::nullopt;
  }
}

std::optional<Zoom> zoomKey(unsigned keyval, unsigned modifierState) {
  if (!(modifierState & GDK_CONTROL_MASK) || (modifierState & kOtherModifiers)) return std::nullopt;
  switch (keyval) {
    case GDK_KEY_equal:
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Equal:
      return Zoom::zoomIn;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_underscore:
      return Zoom::zoomOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    // Shift with 0 gives this key value on a US layout.
    case GDK_KEY_parenright:
      return Zoom::actualSize;
    default:
      return std::nullopt;
  }
}

}  // namespace app::sheets
