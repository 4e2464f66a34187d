// The event handlers of a client and the delivery of events to them: on the
// caller's task, on a task of its own, or in order on one task at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kolvanic/events/events.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/tasks.h"

namespace kolvanic {

using EventHandler = std::function<void(const events::Event&)>;
// Returns whether the event was handled; false stops its delivery to later handlers.
using EventHandlerWithSuccessStatus = std::function<bool(const events::Event&)>;
// Wraps the handling of a batch of received messages: `handle` hands their
// events to the handlers in order (each handler still reports each event's
// own success); the wrapper runs it once and gives whether what the handlers
// did for the batch is kept, as one. False: nothing of it is kept (whether
// or not `handle` ran), and each message is handled again alone, its events
// reaching the handlers a second time. A handler that stores events can so
// keep a batch in one transaction and act on it only once that commits.
using EventBatchWrapper = std::function<bool(const std::function<void()>& handle)>;

namespace internal {

class EventDispatcher {
 public:
  // Tasks run in `tasks`, which must outlive the dispatcher's last task.
  EventDispatcher(platform::TaskGroup& tasks, util::log::LoggerPtr log);

  // Registers a handler; gives its ID (one counter for the whole process, from 1).
  uint32_t Add(EventHandlerWithSuccessStatus handler);
  // Hands `event` to the handlers in registration order until one returns
  // false; true when one did. An exception escaping a handler is logged with
  // the event's type name and counts as that handler's failure (true): what
  // it was storing may not be stored, so the event must not count as handled.
  bool Dispatch(const events::Event& event);
  // Runs `handle`, which dispatches events on this task, inside the batch
  // wrapper with the handler lock held for the whole; whether the wrapper kept
  // the batch. Without a wrapper `handle` runs as it is and the batch is kept.
  bool Batch(const std::function<void()>& handle);
  void SetBatchWrapper(EventBatchWrapper wrapper);
  // Hands `event` to the handlers on a task of its own.
  void DispatchOnNewTask(events::Event event);
  // Hands `event` to the handlers on a task; events handed over this way
  // reach the handlers one at a time, in the order they were handed over.
  void DispatchInOrder(events::Event event);
  // Events handed to tasks that have not yet been through the handlers.
  size_t Undelivered() const { return undelivered_.load(); }

 private:
  struct Wrapped {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  void deliverInOrder();  // the task of DispatchInOrder
  bool dispatchLocked(const events::Event& event);  // requires handlersMu_ read

  platform::TaskGroup& tasks_;
  const util::log::LoggerPtr log_;
  // Read for the whole of a dispatch: the handlers run under it.
  std::shared_mutex handlersMu_;
  std::vector<Wrapped> handlers_;  // guarded by handlersMu_
  EventBatchWrapper batchWrapper_;  // guarded by handlersMu_
  std::atomic<size_t> undelivered_{0};
  // Taken alone, never while a handler runs.
  std::mutex inOrderMu_;
  std::deque<events::Event> inOrder_;  // guarded by inOrderMu_; waiting for the delivering task
  bool delivering_ = false;                   // guarded by inOrderMu_; a task delivers inOrder_
};

}  // namespace internal
}  // namespace kolvanic
