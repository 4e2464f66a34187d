// Owned background work. A TaskGroup starts named tasks on threads of their
// own, cancels them through one context and joins them: destroying the group
// (or its owner) waits for every task. Finished tasks are joined as soon as
// the group is next used, so a long-lived group does not keep dead threads.
//
// A WorkerPool runs short jobs on at most a fixed number of threads; a caller
// that submits while every worker is busy waits for one to come free.
//
// Tasks must not keep their owner alive (capture `this`, not a shared_ptr
// to it): the owner's destructor is what joins them. Waiting for a group
// from one of its own tasks is a bug and ends the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform {

// Returned by Go and Submit once the group or pool is closed.
extern const Error ErrTaskGroupClosed;  // "task group closed"

class TaskGroup {
 public:
  // The group's context is a child of `parent`; cancelling either ends it.
  explicit TaskGroup(std::string name, const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx) on a thread of its own, where ctx ends when the group is
  // cancelled. Fails (and fn is not run) once the group is closed or when
  // the system cannot start another thread.
  [[nodiscard]] Status Go(std::string name, std::function<void(const Context&)> fn);

  // The context every task receives.
  const Context& context() const { return ctx_; }
  // Ends the group's context; tasks see it and return.
  void Cancel();
  // Waits until every task started so far has returned.
  void Wait();
  // Refuses new tasks, cancels, and waits. Idempotent.
  void Close();
  // Number of tasks still running.
  size_t Running();

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool finished = false;
  };
  void reapLocked(std::unique_lock<std::mutex>& lock);  // requires mu_ held
  void checkNotOwnThread();

  const std::string name_;
  const Context ctx_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

class WorkerPool {
 public:
  // At most `maxWorkers` threads, started as work arrives and kept until Close.
  WorkerPool(std::string name, size_t maxWorkers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `job` to a free worker, waiting while all are busy. Fails once the
  // pool is closed, or when no worker is running and none can be started.
  [[nodiscard]] Status Submit(std::function<void()> job);

  // Finishes the jobs already handed over, then joins the workers.
  void Close();
  size_t Workers();
  size_t MaxWorkers() const { return max_; }

 private:
  void workerLoop();

  const std::string name_;
  const size_t max_;

  std::mutex mu_;
  std::condition_variable workReady_, workerFree_;
  std::vector<std::thread> workers_;         // guarded by mu_
  std::deque<std::function<void()>> jobs_;   // guarded by mu_; never more than idle_
  size_t idle_ = 0;                          // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace platform
