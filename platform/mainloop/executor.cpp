/*
 * Runs callables posted from any thread on one GLib main context. Post queues under mu_ and arms a
 * custom source through its ready time; the context then calls Dispatch, which runs a turn. A turn
 * that uses up its slice with items left disarms that source and leaves a one-shot idle source to
 * arm it again. The queue and yielding_ are shared under mu_, while comeBack_ is used without the
 * lock.
 */
#include "platform/mainloop/executor.h"

namespace platform::mainloop {

struct MainExecutor::Source {
  // Must stay first: GLib allocates the whole struct but passes a GSource pointer, which is cast
  // back to Source.
  GSource base;
  MainExecutor* owner;
};

GSourceFuncs MainExecutor::kFuncs = {nullptr, nullptr, &MainExecutor::Dispatch, nullptr, nullptr, nullptr};

MainExecutor::MainExecutor(GMainContext* context, int priority, std::chrono::microseconds slice,
                           std::function<int64_t()> now)
    : context_(context ? context : g_main_context_default()),
      slice_(slice),
      now_(now ? std::move(now) : std::function<int64_t()>([] { return g_get_monotonic_time(); })) {
  g_main_context_ref(context_);
  source_ = g_source_new(&kFuncs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->owner = this;
  g_source_set_priority(source_, priority);
  g_source_set_name(source_, "MainExecutor");
  g_source_set_ready_time(source_, -1);
  g_source_attach(source_, context_);
}

MainExecutor::~MainExecutor() {
  // A pending come-back holds a raw pointer to this executor, so it must go too.
  if (comeBack_) {
    g_source_destroy(comeBack_);
    g_source_unref(comeBack_);
  }
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
}

void MainExecutor::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  // Thread-safe: wakes the context when it sleeps in poll. A yielding
  // executor is made ready again by its come-back source.
  if (!yielding_) g_source_set_ready_time(source_, 0);
}

size_t MainExecutor::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

gboolean MainExecutor::Dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Source*>(source)->owner->RunTurn();
  return G_SOURCE_CONTINUE;
}

void MainExecutor::RunTurn() {
  const int64_t start = now_();
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    count = queue_.size();  // what was queued when the turn began
  }
  for (size_t i = 0; i < count; ++i) {
    // Declared outside the locked block so the item runs with mu_ free and may itself call Post.
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    // Checked between items, so a long item is never cut short. With a 4000 slice and 1000 per
    // item, the fourth item yields if a fifth was counted.
    if (i + 1 < count && now_() - start >= slice_.count()) {
      Yield();
      return;
    }
  }
  // Test and disarm share Post's lock; otherwise a Post in between would lose its wake-up.
  std::lock_guard lock(mu_);
  // Work posted during the turn keeps the source ready for the next one.
  if (queue_.empty()) g_source_set_ready_time(source_, -1);
}

void MainExecutor::Yield() {
  {
    std::lock_guard lock(mu_);
    yielding_ = true;
    g_source_set_ready_time(source_, -1);
  }
  if (comeBack_) return;
  comeBack_ = g_idle_source_new();
  g_source_set_priority(comeBack_, kReturnPriority);
  g_source_set_name(comeBack_, "MainExecutor come-back");
  g_source_set_callback(
      comeBack_,
      [](gpointer self) -> gboolean {
        auto* e = static_cast<MainExecutor*>(self);
        g_source_unref(e->comeBack_);
        e->comeBack_ = nullptr;
        std::lock_guard lock(e->mu_);
        e->yielding_ = false;
        if (!e->queue_.empty()) g_source_set_ready_time(e->source_, 0);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(comeBack_, context_);
}

MainExecutor& MainExecutor::Default() {
  static auto* executor = new MainExecutor(nullptr);  // never destroyed: core threads may post until exit
  return *executor;
}

}  // namespace platform::mainloop
