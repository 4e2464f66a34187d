/*
 * Runs a callback once after a frame clock's next paint. start() holds the clock and connects to
 * its signal; the handler itself, or cancel(), undoes both.
 */
#include "platform/ui/after_paint.h"

#include <gdk/gdk.h>

namespace platform::ui {

void AfterPaint::start(GdkFrameClock* clock, std::function<void()> done) {
  cancel();
  clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
  done_ = std::move(done);
  handler_ = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](AfterPaint* self) {
                                        // Moved out first because cancel() clears `done_`. With
                                        // the wait already over, the callback may also start a new
                                        // one.
                                        auto run = std::move(self->done_);
                                        self->cancel();
                                        if (run) run();  // last: it may free `self`
                                      }),
                                      this);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
}

void AfterPaint::cancel() {
  if (!clock_) return;
  g_signal_handler_disconnect(clock_, handler_);
  g_object_unref(clock_);
  clock_ = nullptr;
  handler_ = 0;
  done_ = nullptr;
}

}  // namespace platform::ui
