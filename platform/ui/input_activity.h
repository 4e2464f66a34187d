// The time of the user's last input in the application, and the presses of
// the pointer with the window they landed in. Every application window is
// watched with capture-phase key, pointer and scroll controllers, so input
// counts before any widget handles (or swallows) it. This stands in for the
// system's idle time, which GTK does not offer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/mainloop/subject.h"

typedef struct _GtkWindow GtkWindow;

namespace platform::ui {

class InputActivity {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A press of a pointer button, in the coordinates of `window`.
  struct Press {
    GtkWindow* window = nullptr;
    double x = 0;
    double y = 0;
    unsigned button = 1;     // GDK's button number
    unsigned modifiers = 0;  // GDK's modifier state
  };

  // `now`: the monotonic clock (tests hand in their own). The last input
  // starts at the creation time.
  explicit InputActivity(Now now = {});
  InputActivity(const InputActivity&) = delete;
  InputActivity& operator=(const InputActivity&) = delete;

  // The name of the controllers watch() adds.
  static constexpr char kControllerName[] = "input-activity";

  // Adds the controllers to `window`; they end with the window. Call
  // once per window.
  void watch(GtkWindow* window);

  Clock::time_point lastInput() const { return last_; }
  // The time since the last input, never negative.
  Clock::duration idleTime() const;

  // What the controllers call; tests call them directly.
  void noteInput();
  void notePress(const Press& press);
  void setLastInput(Clock::time_point t) { last_ = t; }

  // Every press, after it counted as input.
  platform::mainloop::Subject<Press>& presses() { return presses_; }

 private:
  Now now_;
  Clock::time_point last_;
  platform::mainloop::Subject<Press> presses_;
  // Watched windows hold a weak reference to this object through it.
  std::shared_ptr<InputActivity*> self_;
};

}  // namespace platform::ui
