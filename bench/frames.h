// Main-loop helpers of the widget benchmarks: the thread's CPU clock, a
// drained loop and a wait for a drawn frame.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <time.h>

namespace bench_frames {

// The thread's CPU time in ms: unlike the wall clock, it does not count the
// time other programs of a busy machine held the processor.
inline double ThreadCPUMillis() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs every source of the default context that is ready now.
inline void Settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main loop until the window has drawn a frame.
inline void WaitForFrame(Gtk::Window& window) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  bool painted = false;
  gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* done) { *done = true; }),
                                            &painted);
  gtk_widget_queue_draw(GTK_WIDGET(window.gobj()));
  while (!painted) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(clock, handler);
}

}  // namespace bench_frames
