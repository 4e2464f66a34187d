/*
 * Animates a widget's drawn scale and opacity with libadwaita, keeping a State attached to the
 * widget as object data. Start makes a Running for a key, stopping the one already there, and
 * PlayAnimation sets it going. Values arrive in OnValue, which stores them in the State and has
 * Draw rewrite the widget's CSS; OnDone settles the last value and drops the entry before it calls
 * the caller's callback. HoldAnimations works beside this through a global count and a list of
 * paused animations.
 */
#include "platform/ui/animation.h"

#include <adwaita.h>
#include <gtkmm.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/ui/animation_play.h"

namespace platform::ui {
namespace {

constexpr char kStateKey[] = "orvane-ui-animations";

// While tests hold animations: how many holds there are, and the animations
// paused for them (a reference each). Main thread only.
int g_holds = 0;
std::vector<AdwAnimation*>& Held() {
  static std::vector<AdwAnimation*> held;
  return held;
}

// Which value of State an animation writes. Keys do not separate this: two keys running on the
// same channel overwrite each other's value.
enum class Channel { Scale, Opacity };

struct State;

// One animation under its key. Its address is the user data of OnValue and OnDone, so it stays on
// the heap until neither can be called.
struct Running {
  State* state;
  std::string key;
  Channel channel;
  AdwAnimation* animation = nullptr;  // owned
  // A fade runs 0 to 1 linearly and draws from + (to - from) * easing(t).
  std::optional<CubicBezier> easing;
  double from = 0, to = 1;
  std::function<void()> done;
};

struct State {
  GtkWidget* widget = nullptr;
  GtkCssProvider* provider = nullptr;  // owned; added to the widget's own style
  double scale = 1;
  double opacity = 1;
  std::map<std::string, Running*> running;  // owned entries

  // Runs when the widget's object data is released. The provider goes last, as Draw needs it while
  // animations exist.
  ~State() {
    for (auto& [key, r] : running) Stop(r);
    if (provider) g_object_unref(provider);
  }

  // Disconnecting first means that a stopped or replaced animation never runs its `done`. The
  // reset leaves it idle, so ~HoldAnimations will not resume it if it was held. The caller removes
  // the map entry.
  static void Stop(Running* r) {
    g_signal_handlers_disconnect_by_data(r->animation, r);
    adw_animation_reset(r->animation);
    g_object_unref(r->animation);
    delete r;
  }

  // At scale 1 and opacity 1 the CSS is empty, so the widget carries no transform at rest.
  // std::to_chars ignores the locale, so the decimal sign is always a point, as CSS needs: 0.5
  // gives "0.5000".
  void Draw() {
    std::string css;
    if (scale != 1 || opacity != 1) {
      char buf[64];
      auto num = [&](double v) {
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
        return std::string(buf, res.ptr);
      };
      css = "* { transform: scale(" + num(scale) + "); opacity: " + num(opacity) + "; }";
    }
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
  }
};

State& StateOf(GtkWidget* widget) {
  auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(widget), kStateKey));
  if (s) return *s;
  s = new State;
  s->widget = widget;
  s->provider = gtk_css_provider_new();
  // This provider affects this widget's style alone, so the "*" rule does not reach its children;
  // the priority puts it above the application's style sheets.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(s->provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_set_data_full(G_OBJECT(widget), kStateKey, s, [](gpointer p) { delete static_cast<State*>(p); });
  return *s;
}

void OnValue(double value, gpointer data) {
  auto* r = static_cast<Running*>(data);
  // From 1 to 0.2 with an eased progress of 0.5, this gives 1 - 0.8 * 0.5 = 0.6. Without an
  // easing, the value is drawn as it comes.
  if (r->easing) value = r->from + (r->to - r->from) * (*r->easing)(value);
  (r->channel == Channel::Scale ? r->state->scale : r->state->opacity) = value;
  r->state->Draw();
}

void OnDone(AdwAnimation*, gpointer data) {
  auto* r = static_cast<Running*>(data);
  State* s = r->state;
  (r->channel == Channel::Scale ? s->scale : s->opacity) = r->easing ? r->to : 1;
  s->Draw();
  // Erased before `done` runs, so that the callback can start a new animation under the same key.
  s->running.erase(r->key);
  // The animation is still emitting "done": free it once that is over.
  AdwAnimation* a = r->animation;
  g_signal_handlers_disconnect_by_data(a, r);
  std::function<void()> done = std::move(r->done);
  delete r;
  g_idle_add_once([](gpointer p) { g_object_unref(p); }, a);
  if (done) done();  // last: it may take the widget and its state away
}

// `arg` is read only inside `make`, before this returns, so callers may pass the address of a
// local. Of `fade`, only the easing, the two ends and `done` are used.
void Start(GtkWidget* widget, const std::string& key, Channel channel, AdwAnimation* (*make)(GtkWidget*, AdwAnimationTarget*, void*), void* arg, Running fade = {}) {
  State& s = StateOf(widget);
  if (auto it = s.running.find(key); it != s.running.end()) {
    State::Stop(it->second);
    s.running.erase(it);
  }
  auto* r = new Running{&s, key, channel, nullptr, fade.easing, fade.from, fade.to, std::move(fade.done)};
  AdwAnimationTarget* target = adw_callback_animation_target_new(OnValue, r, nullptr);
  r->animation = make(widget, target, arg);
  // The entry, the first value and the handler must all be in place before PlayAnimation, because
  // an animation that jumps to its end calls OnDone inside that call.
  s.running[key] = r;
  if (r->easing) {  // drawn from its first value before the first frame
    (channel == Channel::Scale ? s.scale : s.opacity) = r->from;
    s.Draw();
  }
  g_signal_connect(r->animation, "done", G_CALLBACK(OnDone), r);
  PlayAnimation(r->animation);  // its end may take `r` and the widget with it
}

struct SpringArgs {
  double from;
  double damping;
};

}  // namespace

void PlayAnimation(AdwAnimation* animation) {
  // Our own reference: the animation's end may drop the others.
  g_object_ref(animation);
  adw_animation_play(animation);
  // One that has already ended is not held. For a paused one, the reference taken above passes to
  // the list.
  if (g_holds > 0 && adw_animation_get_state(animation) == ADW_ANIMATION_PLAYING) {
    adw_animation_pause(animation);
    Held().push_back(animation);
  } else {
    g_object_unref(animation);
  }
}

void SpringScale(Gtk::Widget& widget, const std::string& key, double from, double damping) {
  SpringArgs args{from, damping};
  Start(widget.gobj(), key, Channel::Scale,
        [](GtkWidget* w, AdwAnimationTarget* t, void* p) {
          auto* a = static_cast<SpringArgs*>(p);
          // Critical damping here is 2 * sqrt(300), about 34.6. AnimateAppear's 18 is about half
          // of that, so its scale overshoots 1 before it settles.
          AdwSpringParams* params = adw_spring_params_new_full(a->damping, 1, 300);
          return adw_spring_animation_new(w, a->from, 1, params, t);  // takes params and target
        },
        &args);
}

void AnimateAppear(Gtk::Widget& widget) {
  SpringScale(widget, "appear.zoom", 0.5, 18);
  Start(widget.gobj(), "appear.fade", Channel::Opacity,
        [](GtkWidget* w, AdwAnimationTarget* t, void*) {
          AdwAnimation* anim = adw_timed_animation_new(w, 0, 1, 180, t);
          adw_timed_animation_set_easing(ADW_TIMED_ANIMATION(anim), ADW_EASE_OUT_CUBIC);
          return anim;
        },
        nullptr);
}

void Fade(Gtk::Widget& widget, const std::string& key, double from, double to, std::chrono::milliseconds duration,
          CubicBezier easing, std::function<void()> done) {
  Running fade{nullptr, key, Channel::Opacity, nullptr, easing, from, to, std::move(done)};
  // A negative duration counts as 0; cast directly, -1 would become 4294967295 ms.
  auto ms = static_cast<guint>(std::max<long long>(duration.count(), 0));
  Start(widget.gobj(), key, Channel::Opacity,
        [](GtkWidget* w, AdwAnimationTarget* t, void* p) {
          AdwAnimation* anim = adw_timed_animation_new(w, 0, 1, *static_cast<guint*>(p), t);
          // Linear, because OnValue applies the caller's easing; another curve here would bend the
          // progress twice.
          adw_timed_animation_set_easing(ADW_TIMED_ANIMATION(anim), ADW_LINEAR);
          return anim;
        },
        &ms, std::move(fade));
}

HoldAnimations::HoldAnimations() { ++g_holds; }

HoldAnimations::~HoldAnimations() {
  // Holds nest: only the last one to go resumes the animations.
  if (--g_holds > 0) return;
  // Resuming may end an animation and start others: take the list first.
  std::vector<AdwAnimation*> held = std::move(Held());
  Held().clear();
  for (AdwAnimation* a : held) {
    if (adw_animation_get_state(a) == ADW_ANIMATION_PAUSED) adw_animation_resume(a);  // not if stopped since
    g_object_unref(a);
  }
}

AnimationState CurrentAnimations(Gtk::Widget& widget) {
  AnimationState out;
  // Looked up without StateOf, so that asking does not attach a state to a widget that never had
  // one.
  auto* s = static_cast<State*>(g_object_get_data(G_OBJECT(widget.gobj()), kStateKey));
  if (!s) return out;
  for (const auto& [key, r] : s->running) out.keys.push_back(key);
  out.scale = s->scale;
  out.opacity = s->opacity;
  return out;
}

}  // namespace platform::ui
