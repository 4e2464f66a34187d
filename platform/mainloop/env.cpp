#include "platform/mainloop/env.h"

#include <limits>

#include "platform/mainloop/fallbacks.h"

namespace platform::mainloop {

struct LoopEnv::Entry {
  LoopEnv* owner;
  Id id;
  std::function<void()> fn;
};

LoopEnv::LoopEnv() : clock_(Clock::Real()) {}

LoopEnv::~LoopEnv() {
  for (auto& [id, source] : sources_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

std::chrono::system_clock::time_point LoopEnv::now() { return clock_->Now(); }

int64_t LoopEnv::monotonic() { return g_get_monotonic_time(); }

gboolean LoopEnv::Fire(gpointer data) {
  auto* e = static_cast<Entry*>(data);
  auto fn = std::move(e->fn);
  if (auto it = e->owner->sources_.find(e->id); it != e->owner->sources_.end()) {
    g_source_unref(it->second);
    e->owner->sources_.erase(it);
  }
  fn();  // may add or cancel calls; `e` is freed when the source goes
  return G_SOURCE_REMOVE;
}

Env::Id LoopEnv::attach(GSource* source, std::function<void()> fn) {
  Id id = nextId();
  g_source_set_callback(source, &LoopEnv::Fire, new Entry{this, id, std::move(fn)},
                        [](gpointer p) { delete static_cast<Entry*>(p); });
  g_source_attach(source, g_main_context_default());
  sources_[id] = source;
  return id;
}

Env::Id LoopEnv::after(Duration d, std::function<void()> fn) {
  auto ms = d.count() < 0 ? 0 : d.count();
  if (ms > std::numeric_limits<guint>::max()) ms = std::numeric_limits<guint>::max();
  return attach(g_timeout_source_new(static_cast<guint>(ms)), std::move(fn));
}

Env::Id LoopEnv::idle(int priority, std::function<void()> fn) {
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, priority);
  return attach(s, std::move(fn));
}

void LoopEnv::cancel(Id id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  g_source_destroy(it->second);
  g_source_unref(it->second);
  sources_.erase(it);
}

void LoopEnv::post(std::function<void()> fn) { MainExecutor::Default().Post(std::move(fn)); }

MainExecutor& LoopEnv::executor() { return MainExecutor::Default(); }

void LoopEnv::log(std::string_view line) { SystemLog(line); }

std::shared_ptr<Clock> LoopEnv::clock() { return clock_; }

FakeEnv::FakeEnv(std::chrono::system_clock::time_point start)
    : clock_(std::make_shared<FakeClock>(start)) {}

std::chrono::system_clock::time_point FakeEnv::now() { return clock_->Now(); }

int64_t FakeEnv::monotonic() {
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed_).count();
}

Env::Id FakeEnv::after(Duration d, std::function<void()> fn) {
  Id id = nextId();
  timers_[id] = Timer{elapsed_ + (d.count() < 0 ? Duration(0) : d), std::move(fn)};
  return id;
}

void FakeEnv::cancel(Id id) {
  if (timers_.erase(id) == 0) LoopEnv::cancel(id);
}

void FakeEnv::log(std::string_view line) { logged_.emplace_back(line); }

void FakeEnv::moveTo(Duration to) {
  if (to <= elapsed_) return;
  clock_->Advance(to - elapsed_);
  elapsed_ = to;
}

void FakeEnv::advance(Duration d) {
  const Duration target = elapsed_ + d;
  for (;;) {
    // Ids grow in the order timers are set, so the first of equal due times is the oldest.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    moveTo(next->second.due);
    auto fn = std::move(next->second.fn);
    timers_.erase(next);
    fn();
  }
  moveTo(target);
}

}  // namespace platform::mainloop
