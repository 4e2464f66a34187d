#include "platform/mainloop/executor.h"

namespace platform::mainloop {

struct MainExecutor::Source {
  GSource base;
  MainExecutor* owner;
};

GSourceFuncs MainExecutor::kFuncs = {nullptr, nullptr, &MainExecutor::Dispatch, nullptr, nullptr, nullptr};

MainExecutor::MainExecutor(GMainContext* context, int priority)
    : context_(context ? context : g_main_context_default()) {
  g_main_context_ref(context_);
  source_ = g_source_new(&kFuncs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->owner = this;
  g_source_set_priority(source_, priority);
  g_source_set_name(source_, "MainExecutor");
  g_source_set_ready_time(source_, -1);
  g_source_attach(source_, context_);
}

MainExecutor::~MainExecutor() {
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
}

void MainExecutor::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  // Thread-safe: wakes the context when it sleeps in poll.
  g_source_set_ready_time(source_, 0);
}

size_t MainExecutor::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

gboolean MainExecutor::Dispatch(GSource* source, GSourceFunc, gpointer) {
  MainExecutor* self = reinterpret_cast<Source*>(source)->owner;
  std::function<void()> fn;
  {
    std::lock_guard lock(self->mu_);
    if (self->queue_.empty()) {
      g_source_set_ready_time(source, -1);
      return G_SOURCE_CONTINUE;
    }
    fn = std::move(self->queue_.front());
    self->queue_.pop_front();
    // One item per dispatch: other sources (redraws, the store's delivery) get
    // their turn between two items. The source stays ready while work remains.
    if (self->queue_.empty()) g_source_set_ready_time(source, -1);
  }
  fn();
  return G_SOURCE_CONTINUE;
}

MainExecutor& MainExecutor::Default() {
  static auto* executor = new MainExecutor(nullptr);  // never destroyed: core threads may post until exit
  return *executor;
}

}  // namespace platform::mainloop
