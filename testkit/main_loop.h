// Test helper: turns the default main context until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "testkit/deadline.h"

namespace testkit {

// Iterates the default context until `done` returns true or `limit` passes
// (by default the tests' generous deadline, which only a failing test meets);
// returns `done()`. The context wakes at least every 10 ms, so `done` may also
// watch state outside the loop (a file, another thread).
inline bool RunUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = kWaitDeadline) {
  GMainContext* ctx = g_main_context_default();
  gint64 end = g_get_monotonic_time() + limit.count() * 1000;
  bool timedOut = false;
  guint guard = g_timeout_add(static_cast<guint>(limit.count()), [](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &timedOut);
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !timedOut && g_get_monotonic_time() < end) g_main_context_iteration(ctx, TRUE);
  g_source_remove(tick);
  if (!timedOut) g_source_remove(guard);
  return done();
}

// Runs every source that is ready now, without blocking.
inline void Drain() {
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}

}  // namespace testkit
