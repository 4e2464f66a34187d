/*
 * Stamps the time of key, modifier, motion, scroll and button events on the watched windows and
 * publishes the presses to subscribers. The controllers that watch() adds call the static
 * handlers, which reach the object through a weak pointer and end in noteInput or notePress. A
 * window may outlive the object: self_ is then gone, the lock fails and the handlers do nothing.
 */
#include "platform/ui/input_activity.h"

#include <gtk/gtk.h>

#include <memory>

namespace platform::ui {

namespace {

// Held by each controller: reaches the InputActivity while it lives.
using Weak = std::weak_ptr<InputActivity*>;

// The shared pointer owns only a cell holding the raw pointer, not the InputActivity; the cell
// expires when self_ is destroyed along with the object. The strong reference ends on return, so
// the result is for immediate use on the same thread.
InputActivity* Lock(gpointer data) {
  auto strong = static_cast<Weak*>(data)->lock();
  return strong ? *strong : nullptr;
}

// Runs when the closure of a connection is destroyed, which happens at the latest when its
// controller is finalized.
void FreeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

gboolean OnKey(GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer data) {
  if (InputActivity* a = Lock(data)) a->noteInput();
  return FALSE;  // never swallowed: the window's widgets still get the key
}

void OnModifiers(GtkEventControllerKey*, GdkModifierType, gpointer data) {
  if (InputActivity* a = Lock(data)) a->noteInput();
}

void OnMotion(GtkEventControllerMotion*, double, double, gpointer data) {
  if (InputActivity* a = Lock(data)) a->noteInput();
}

gboolean OnScroll(GtkEventControllerScroll*, double, double, gpointer data) {
  if (InputActivity* a = Lock(data)) a->noteInput();
  return FALSE;
}

void OnPressed(GtkGestureClick* gesture, int, double x, double y, gpointer data) {
  InputActivity* a = Lock(data);
  if (!a) return;
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
  // The coordinates are relative to the widget that carries the gesture. Since watch() puts it on
  // the window itself, they are window coordinates as Press promises.
  a->notePress({GTK_IS_WINDOW(widget) ? GTK_WINDOW(widget) : nullptr, x, y,
                gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)),
                static_cast<unsigned>(gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(gesture)))});
}

template <class F>
void Connect(GtkEventController* c, const char* signal, F f, const std::shared_ptr<InputActivity*>& self) {
  gtk_event_controller_set_name(c, InputActivity::kControllerName);
  // Each connection owns a Weak of its own. The key controller is connected twice and so has two,
  // each freed once by its closure.
  g_signal_connect_data(c, signal, G_CALLBACK(f), new Weak(self), FreeWeak, GConnectFlags(0));
}

}  // namespace

// The initializers run in the order the fields are declared: now_ has to come before last_, which
// already calls it. An empty function falls back to the steady clock.
InputActivity::InputActivity(Now now)
    : now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      last_(now_()),
      self_(std::make_shared<InputActivity*>(this)) {}

void InputActivity::watch(GtkWindow* window) {
  GtkWidget* w = GTK_WIDGET(window);

  GtkEventController* key = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(key, GTK_PHASE_CAPTURE);
  Connect(key, "key-pressed", OnKey, self_);
  Connect(key, "modifiers", OnModifiers, self_);
  // The widget takes over the controller's reference, so none is released here or for the ones
  // below.
  gtk_widget_add_controller(w, key);

  GtkEventController* motion = gtk_event_controller_motion_new();
  gtk_event_controller_set_propagation_phase(motion, GTK_PHASE_CAPTURE);
  Connect(motion, "motion", OnMotion, self_);
  gtk_widget_add_controller(w, motion);

  GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  gtk_event_controller_set_propagation_phase(scroll, GTK_PHASE_CAPTURE);
  Connect(scroll, "scroll", OnScroll, self_);
  gtk_widget_add_controller(w, scroll);

  // Any button; the gesture never claims the sequence, so widgets below still get it.
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
  Connect(GTK_EVENT_CONTROLLER(click), "pressed", OnPressed, self_);
  gtk_widget_add_controller(w, GTK_EVENT_CONTROLLER(click));
}

InputActivity::Clock::duration InputActivity::idleTime() const {
  auto d = now_() - last_;
  return d < Clock::duration::zero() ? Clock::duration::zero() : d;
}

void InputActivity::noteInput() {
  last_ = now_();
}

void InputActivity::notePress(const Press& press) {
  // The time is stamped first, so a subscriber that reads lastInput() already sees this press.
  noteInput();
  presses_.Publish(press);
}

}  // namespace platform::ui
