/*
 * Runs callbacks once, from GLib sources on a main context or from a hand-driven clock. Each
 * pending GLib timer is a source in sources_ with one reference of ours, given up when it fires,
 * is cancelled or the owner is destroyed; GLib frees the Entry through its destroy notify. Fake
 * timers wait in timers_ until Advance reaches them.
 */
#include "platform/mainloop/timers.h"

#include <limits>

namespace platform::mainloop {

struct LoopTimers::Entry {
  LoopTimers* owner;
  Id id;
  std::function<void()> fn;
};

LoopTimers::LoopTimers(GMainContext* context) : context_(context ? context : g_main_context_default()) {
  g_main_context_ref(context_);
}

LoopTimers::~LoopTimers() {
  for (auto& [id, source] : sources_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_context_unref(context_);
}

gboolean LoopTimers::Fire(gpointer data) {
  auto* e = static_cast<Entry*>(data);
  // Moved out and unlisted before the call, so a callback that cancels its own id finds nothing.
  auto fn = std::move(e->fn);
  if (auto it = e->owner->sources_.find(e->id); it != e->owner->sources_.end()) {
    g_source_unref(it->second);
    e->owner->sources_.erase(it);
  }
  fn();  // may add or cancel timers; `e` is freed when the source goes
  return G_SOURCE_REMOVE;
}

Timers::Id LoopTimers::Attach(GSource* s, std::function<void()> fn) {
  Id id = ++next_;
  g_source_set_callback(s, &LoopTimers::Fire, new Entry{this, id, std::move(fn)},
                        [](gpointer p) { delete static_cast<Entry*>(p); });
  g_source_attach(s, context_);
  sources_[id] = s;
  return id;
}

Timers::Id LoopTimers::After(Duration d, std::function<void()> fn) {
  auto ms = d.count() < 0 ? 0 : d.count();
  // GLib takes a guint, so longer waits are capped at 4294967295 ms, about 49 days, instead of
  // wrapping to a short one.
  if (ms > std::numeric_limits<guint>::max()) ms = std::numeric_limits<guint>::max();
  return Attach(g_timeout_source_new(static_cast<guint>(ms)), std::move(fn));
}

Timers::Id LoopTimers::Idle(int priority, std::function<void()> fn) {
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, priority);
  return Attach(s, std::move(fn));
}

void LoopTimers::Cancel(Id id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  g_source_destroy(it->second);
  g_source_unref(it->second);
  sources_.erase(it);
}

Timers::Id FakeTimers::After(Duration d, std::function<void()> fn) {
  Id id = ++next_;
  timers_[id] = Entry{now_ + d, std::move(fn)};
  return id;
}

void FakeTimers::Cancel(Id id) { timers_.erase(id); }

void FakeTimers::Advance(Duration d) {
  Duration target = now_ + d;
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The strict comparison keeps the lowest id on a tie. The search restarts after each
      // callback because that may add or cancel timers.
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    // The clock stands at the due time during the callback: in Advance(100) from 0, a timer due at
    // 30 that calls After(50) gets 80 and fires in the same call.
    if (next->second.due > now_) now_ = next->second.due;
    auto fn = std::move(next->second.fn);
    timers_.erase(next);
    fn();
  }
  now_ = target;
}

}  // namespace platform::mainloop
