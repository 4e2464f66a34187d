// The main-thread executor: work posted from any thread runs on one GLib main
// context, one item per dispatch, in posting order.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace platform::mainloop {

class MainExecutor {
 public:
  // Runs posted work on `context` (the global default context when null).
  explicit MainExecutor(GMainContext* context = nullptr, int priority = G_PRIORITY_DEFAULT);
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

 private:
  struct Source;
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);
  static GSourceFuncs kFuncs;

  GMainContext* const context_;
  GSource* source_;  // owned; attached to context_

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

}  // namespace platform::mainloop
