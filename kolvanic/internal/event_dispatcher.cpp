/*
 * Hands events to the registered handlers, by one loop that all ways of delivery end in. A direct
 * dispatch runs on the caller's task under the shared handler lock, and a batch holds that lock
 * once for all its dispatches. Ordered delivery goes through a queue that a single task empties,
 * started by the first event that finds none running. Events handed to tasks are counted from
 * before the task starts until their dispatch returns.
 */
#include "kolvanic/internal/event_dispatcher.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform/base/stack.h"

namespace kolvanic::internal {

namespace {

std::atomic<uint32_t> nextHandlerID{0};
// The dispatcher whose handler lock this task holds for a batch: its
// dispatches inside the batch do not take the lock again.
thread_local const EventDispatcher* batchOf = nullptr;

}  // namespace

EventDispatcher::EventDispatcher(platform::TaskGroup& tasks, util::log::LoggerPtr log)
    : tasks_(tasks), log_(log ? std::move(log) : util::log::Noop()) {}

uint32_t EventDispatcher::Add(EventHandlerWithSuccessStatus handler) {
  const uint32_t id = ++nextHandlerID;
  std::unique_lock lock(handlersMu_);
  handlers_.push_back({std::move(handler), id});
  return id;
}

bool EventDispatcher::Dispatch(const events::Event& event) {
  // Inside this dispatcher's batch the thread already holds the shared lock, and a
  // std::shared_mutex must not be locked again by a thread that owns it.
  if (batchOf == this) return dispatchLocked(event);
  std::shared_lock lock(handlersMu_);
  return dispatchLocked(event);
}

bool EventDispatcher::Batch(const std::function<void()>& handle) {
  std::shared_lock lock(handlersMu_);
  struct Held {
    const EventDispatcher* outer;
    // Restores the previous marker on every way out, exceptions included, so a batch run inside
    // another dispatcher's batch gives the outer one back. It runs before the lock is released,
    // being declared after it.
    ~Held() { batchOf = outer; }
  } held{std::exchange(batchOf, this)};
  if (!batchWrapper_) {
    handle();
    return true;
  }
  try {
    return batchWrapper_(handle);
  } catch (const std::exception& e) {
    log_->Errorf("Event batch wrapper panicked: {}\n{}", e.what(), platform::CurrentStack());
  } catch (...) {
    log_->Errorf("Event batch wrapper panicked: {}\n{}", "unknown exception", platform::CurrentStack());
  }
  return false;
}

void EventDispatcher::SetBatchWrapper(EventBatchWrapper wrapper) {
  std::unique_lock lock(handlersMu_);
  batchWrapper_ = std::move(wrapper);
}

bool EventDispatcher::dispatchLocked(const events::Event& event) {
  try {
    for (const auto& h : handlers_) {
      // A handler that returns false ends the loop, and the result is then true: it tells of a
      // failure, not of success.
      if (!h.fn(event)) return true;
    }
  } catch (const std::exception& e) {
    log_->Errorf("Event handler panicked while handling a {}: {}\n{}", events::TypeName(event), e.what(),
                 platform::CurrentStack());
    return true;
  } catch (...) {
    log_->Errorf("Event handler panicked while handling a {}: {}\n{}", events::TypeName(event),
                 "unknown exception", platform::CurrentStack());
    return true;
  }
  return false;
}

void EventDispatcher::DispatchOnNewTask(events::Event event) {
  // Counted before the task exists: it may finish before Go returns, and its decrement must not
  // come first.
  ++undelivered_;
  auto started = tasks_.Go("dispatch event", [this, event = std::move(event)](const platform::Context&) {
    Dispatch(event);
    --undelivered_;
  });
  if (!started) --undelivered_;  // a client that is going away starts no more work
}

void EventDispatcher::DispatchInOrder(events::Event event) {
  ++undelivered_;
  {
    std::lock_guard lock(inOrderMu_);
    inOrder_.push_back(std::move(event));
    if (delivering_) return;  // the running task takes it after the ones before
    delivering_ = true;
  }
  if (tasks_.Go("dispatch events in order", [this](const platform::Context&) { deliverInOrder(); })) return;
  // A client that is going away starts no more work: the waiting events are dropped.
  std::lock_guard lock(inOrderMu_);
  // The queue may hold more than this call's event: others could join while `delivering_` was set.
  // With two of them, three are taken off the count.
  undelivered_ -= inOrder_.size();
  inOrder_.clear();
  delivering_ = false;
}

void EventDispatcher::deliverInOrder() {
  for (;;) {
    std::optional<events::Event> next;
    {
      std::lock_guard lock(inOrderMu_);
      if (inOrder_.empty()) {
        // Cleared under the same lock that found the queue empty: an event added later sees false
        // and starts a new task, so none is left without one.
        delivering_ = false;
        return;
      }
      next.emplace(std::move(inOrder_.front()));
      inOrder_.pop_front();
    }
    // Runs with the queue's lock released, so a handler may itself hand over events in order; they
    // join the queue and this task takes them later.
    Dispatch(*next);
    --undelivered_;
  }
}

}  // namespace kolvanic::internal
