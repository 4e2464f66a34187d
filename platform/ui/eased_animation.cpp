/*
 * Runs a libadwaita animation linearly from 0 to 1 and passes each value through the easing before
 * step sees it. A heap State links the two sides: the animation target's destroy notify frees it,
 * while the handle only lowers its live flag. A callback that comes after the end or after
 * destruction finds the flag down and does nothing.
 */
#include "platform/ui/eased_animation.h"

#include <adwaita.h>
#include <gtkmm/widget.h>

#include <algorithm>

#include "platform/ui/animation_play.h"

namespace platform::ui {

struct EasedAnimation::State {
  CubicBezier easing;
  std::function<void(double)> step;
  std::function<void()> done;
  bool live = true;
};

EasedAnimation::EasedAnimation(Gtk::Widget& widget, std::chrono::milliseconds duration, CubicBezier easing,
                               std::function<void(double)> step, std::function<void()> done)
    : state_(new State{easing, std::move(step), std::move(done)}) {
  AdwAnimationTarget* target = adw_callback_animation_target_new(
      [](double value, gpointer p) {
        auto* s = static_cast<State*>(p);
        if (s->live && s->step) s->step(s->easing(value));
      },
      state_, [](gpointer p) { delete static_cast<State*>(p); });
  // A negative count becomes 0 here; cast straight to the unsigned type, -5 would turn into
  // billions of milliseconds.
  auto ms = static_cast<guint>(std::max<long long>(duration.count(), 0));
  AdwAnimation* a = adw_timed_animation_new(widget.gobj(), 0, 1, ms, target);
  adw_timed_animation_set_easing(ADW_TIMED_ANIMATION(a), ADW_LINEAR);
  g_signal_connect(a, "done", G_CALLBACK(+[](AdwAnimation*, gpointer p) {
                     auto* s = static_cast<State*>(p);
                     if (!s->live) return;
                     // Lowered before done runs, so even a replay started inside done calls
                     // neither callback again.
                     s->live = false;
                     if (s->done) s->done();  // may destroy the EasedAnimation
                   }),
                   state_);
  animation_ = a;
}

EasedAnimation::~EasedAnimation() {
  auto* a = static_cast<AdwAnimation*>(animation_);
  state_->live = false;
  // Matching on the data pointer finds the handler without a stored id.
  g_signal_handlers_disconnect_matched(a, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, state_);
  adw_animation_pause(a);
  // It may be inside its own "done" emission: let that finish first.
  g_idle_add_once([](gpointer p) { g_object_unref(p); }, a);
}

void EasedAnimation::play() { PlayAnimation(static_cast<AdwAnimation*>(animation_)); }

}  // namespace platform::ui
