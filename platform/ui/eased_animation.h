// A value animated from 0 to 1 over a duration along a timing curve, on the
// widget's frame clock (a libadwaita timed animation run linearly, mapped
// through the curve). `step` gets each value, `done` runs once it arrives.
// Destroying it stops it without calling `done`; `done` may destroy it.
// Without animations (turned off, or the widget not mapped) it arrives at
// once inside play(). Main thread.
#pragma once

#include <chrono>
#include <functional>

#include "platform/ui/easing.h"

namespace Gtk {
class Widget;
}

namespace platform::ui {

class EasedAnimation {
 public:
  EasedAnimation(Gtk::Widget& widget, std::chrono::milliseconds duration, CubicBezier easing,
                 std::function<void(double)> step, std::function<void()> done = {});
  ~EasedAnimation();
  EasedAnimation(const EasedAnimation&) = delete;
  EasedAnimation& operator=(const EasedAnimation&) = delete;

  void play();

 private:
  struct State;
  State* state_;     // owned by the animation's target
  void* animation_;  // AdwAnimation, owned
};

}  // namespace platform::ui
