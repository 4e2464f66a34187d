// View animations shared by the windows: a spring scale about the widget's
// centre and an "appear" (zoom from half size with a short fade in). They run
// on libadwaita animations and draw through a CSS transform and opacity on
// the widget's own style, so the widget's own opacity is left as it is. An
// animation started under a key replaces the one running under that key.
// An unmapped widget (or animations turned off) jumps to the end at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/easing.h"

namespace Gtk {
class Widget;
}

namespace platform::ui {

// Scales from `from` to 1 with a spring of the given damping, stiffness 300
// and mass 1, lasting the spring's own settling time.
void SpringScale(Gtk::Widget& widget, const std::string& key, double from, double damping);

// SpringScale under "appear.zoom" from 0.5 with damping 18, and a fade in
// from 0 under "appear.fade" over 0.18 s, easing out.
void AnimateAppear(Gtk::Widget& widget);

// Fades the drawn opacity from `from` to `to` over `duration` along `easing`
// under `key`; `done` runs once it arrives (also at once when it jumps there)
// and may destroy the widget. The drawn opacity stays at `to` afterwards.
void Fade(Gtk::Widget& widget, const std::string& key, double from, double to, std::chrono::milliseconds duration,
          CubicBezier easing, std::function<void()> done = {});

// What is running on a widget (for tests): the keys in order, and the scale
// and opacity factor currently drawn.
struct AnimationState {
  std::vector<std::string> keys;
  double scale = 1;
  double opacity = 1;
};
AnimationState CurrentAnimations(Gtk::Widget& widget);

// For tests: while one lives, every animation that starts stays at its first
// frame, running, so that a test sees what started however slowly the frames
// come; they go on once the last one has gone.
class HoldAnimations {
 public:
  HoldAnimations();
  ~HoldAnimations();
  HoldAnimations(const HoldAnimations&) = delete;
  HoldAnimations& operator=(const HoldAnimations&) = delete;
};

}  // namespace platform::ui
