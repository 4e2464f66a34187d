/*
 * Tests the idle time on a clock moved by hand, then the wiring on real GTK windows. Time passes
 * only when a test changes its local now, which the clock lambda reads by reference. Input is
 * simulated by emitting the controllers' signals directly, with the controllers found through the
 * Controllers helper, so the tests need no real events.
 */
#include "platform/ui/input_activity.h"

#include <gtest/gtest.h>

#include <gtkmm.h>
#include <string_view>
#include <vector>

#include "testkit/widget_test.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
using Clock = InputActivity::Clock;

// The returned pointers are borrowed: each item's reference is given back at once, so they are
// good only while the widget keeps its controllers.
std::vector<GtkEventController*> Controllers(GtkWidget* w) {
  std::vector<GtkEventController*> out;
  GListModel* list = gtk_widget_observe_controllers(w);
  for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
    auto* c = GTK_EVENT_CONTROLLER(g_list_model_get_item(list, i));
    out.push_back(c);
    g_object_unref(c);  // the widget keeps it
  }
  g_object_unref(list);
  return out;
}

TEST(InputActivity, IdleTimeFollowsTheSettableClock) {
  Clock::time_point now{100s};
  InputActivity activity([&] { return now; });
  EXPECT_EQ(activity.lastInput(), now);
  // The clock goes from 100 s to 401 s while the last input stays at 100 s, which leaves 301 s
  // idle.
  now += 301s;
  EXPECT_EQ(activity.idleTime(), 301s);
  activity.noteInput();
  EXPECT_EQ(activity.idleTime(), 0s);
  // A last input set ahead of the clock is not a negative idle time.
  activity.setLastInput(now + 5s);
  EXPECT_EQ(activity.idleTime(), 0s);
}

// Every kind of input counts, in the capture phase and without being
// swallowed; presses are published with their window.
TEST(InputActivity, WatchedWindowCountsEveryInputAndPublishesPresses) {
  ORVANE_WIDGET_TEST();
  Clock::time_point now{10s};
  InputActivity activity([&] { return now; });
  Gtk::Window window;
  activity.watch(window.gobj());
  std::vector<InputActivity::Press> presses;
  auto sub = activity.presses().Subscribe([&](const InputActivity::Press& p) { presses.push_back(p); });

  int seen = 0;
  for (GtkEventController* c : Controllers(GTK_WIDGET(window.gobj()))) {
    const char* name = gtk_event_controller_get_name(c);
    // GTK may have put controllers of its own on the window; the name singles out those added by
    // watch().
    if (!name || std::string_view(name) != InputActivity::kControllerName) continue;
    EXPECT_EQ(gtk_event_controller_get_propagation_phase(c), GTK_PHASE_CAPTURE);
    // Each controller gets a time of its own, 11 s for the first and 12 s for the next, so a match
    // with lastInput() shows that this very signal was counted.
    now += 1s;
    gboolean handled = TRUE;
    if (GTK_IS_EVENT_CONTROLLER_KEY(c)) {
      g_signal_emit_by_name(c, "key-pressed", guint(GDK_KEY_a), guint(38), GdkModifierType(0), &handled);
    } else if (GTK_IS_EVENT_CONTROLLER_MOTION(c)) {
      g_signal_emit_by_name(c, "motion", 3.0, 4.0);
      // This signal returns nothing, so the flag is cleared by hand for the shared check below.
      handled = FALSE;
    } else if (GTK_IS_EVENT_CONTROLLER_SCROLL(c)) {
      g_signal_emit_by_name(c, "scroll", 0.0, 1.0, &handled);
    } else if (GTK_IS_GESTURE_CLICK(c)) {
      g_signal_emit_by_name(c, "pressed", 1, 5.0, 6.0);
      handled = FALSE;
      // The assertion ends the test here when nothing was published, before presses[0] would read
      // past an empty vector.
      ASSERT_EQ(presses.size(), 1u);
      EXPECT_EQ(presses[0].window, window.gobj());
      EXPECT_EQ(presses[0].x, 5.0);
      EXPECT_EQ(presses[0].y, 6.0);
    } else {
      continue;
    }
    ++seen;
    EXPECT_FALSE(handled) << G_OBJECT_TYPE_NAME(c);
    EXPECT_EQ(activity.lastInput(), now) << G_OBJECT_TYPE_NAME(c);
  }
  // Without this count the loop would also pass when no controller matched.
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(presses.size(), 1u);
}

// A window that outlives its InputActivity no longer reaches it.
TEST(InputActivity, WindowOutlivingTheWatcherIsHarmless) {
  ORVANE_WIDGET_TEST();
  Gtk::Window window;
  {
    InputActivity activity;
    activity.watch(window.gobj());
  }
  // The activity is already destroyed here, but its controllers are still on the window. There is
  // no name filter, so every click and motion controller gets its signal.
  for (GtkEventController* c : Controllers(GTK_WIDGET(window.gobj()))) {
    if (GTK_IS_GESTURE_CLICK(c)) g_signal_emit_by_name(c, "pressed", 1, 5.0, 6.0);
    if (GTK_IS_EVENT_CONTROLLER_MOTION(c)) g_signal_emit_by_name(c, "motion", 1.0, 1.0);
  }
  SUCCEED();
}

}  // namespace
}  // namespace platform::ui
