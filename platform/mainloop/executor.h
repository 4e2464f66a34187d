// The main-thread executor: work posted from any thread runs on one GLib main
// context, in posting order. A turn of the main loop runs the items queued
// when it began (items posted meanwhile wait for the next turn) for at most a
// slice of time; when work is left after the slice, the executor stays away
// until the context's lower-priority sources, GTK's layout and drawing among
// them, have had a turn, so a burst of work never freezes the window.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::mainloop {

class MainExecutor {
 public:
  // How long one turn runs queued work before yielding.
  static constexpr std::chrono::microseconds kSlice{4000};
  // The priority at which a yielding executor comes back: after GTK's
  // drawing (G_PRIORITY_HIGH_IDLE + 20), before default idle work.
  static constexpr int kReturnPriority = G_PRIORITY_HIGH_IDLE + 30;

  // Runs posted work on `context` (the global default context when null).
  // `now` gives monotonic microseconds (g_get_monotonic_time when empty).
  explicit MainExecutor(GMainContext* context = nullptr, int priority = G_PRIORITY_DEFAULT,
                        std::chrono::microseconds slice = kSlice, std::function<int64_t()> now = {});
  ~MainExecutor();
  MainExecutor(const MainExecutor&) = delete;
  MainExecutor& operator=(const MainExecutor&) = delete;

  // Queues `fn` to run on the context's thread; callable from any thread. Never blocks on `fn`.
  void Post(std::function<void()> fn);

  GMainContext* Context() const { return context_; }
  // Items posted and not yet started.
  size_t Queued();

  // The process's executor on the default main context; lives until the process ends.
  static MainExecutor& Default();

  // Changes how long one turn runs before yielding; on the context's thread
  // only. Lets a test prove what one turn does on a machine of any speed.
  void SetSlice(std::chrono::microseconds slice) { slice_ = slice; }

 private:
  struct Source;
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);
  static GSourceFuncs kFuncs;
  void RunTurn();
  void Yield();

  GMainContext* const context_;
  GSource* source_;  // owned; attached to context_
  std::chrono::microseconds slice_;  // the context's thread only
  const std::function<int64_t()> now_;
  GSource* comeBack_ = nullptr;  // while yielding; main thread only

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool yielding_ = false;                    // guarded by mu_
};

}  // namespace platform::mainloop
