// Waiting for a frame to be drawn: an AfterPaint runs its callback once,
// after its frame clock's next paint. It asks the clock for that phase, so
// the frame comes also when nothing else on screen changed. Main thread
// only.
//
//   wait_.start(gtk_widget_get_frame_clock(widget), [this] { afterTheFrame(); });
//   wait_.cancel();  // or let `wait_` go
#pragma once

#include <functional>

using GdkFrameClock = struct _GdkFrameClock;

namespace platform::ui {

class AfterPaint {
 public:
  AfterPaint() = default;
  AfterPaint(const AfterPaint&) = delete;
  AfterPaint& operator=(const AfterPaint&) = delete;
  ~AfterPaint() { cancel(); }

  // Waits for the next paint of `clock`, in place of any earlier wait. The
  // callback may free this object.
  void start(GdkFrameClock* clock, std::function<void()> done);
  void cancel();
  bool waiting() const { return clock_ != nullptr; }

 private:
  GdkFrameClock* clock_ = nullptr;  // held while waiting
  unsigned long handler_ = 0;
  std::function<void()> done_;
};

}  // namespace platform::ui
