// Owned background work. A TaskGroup starts named tasks on threads of their
// own, cancels them through one context and joins them: destroying the group
// (or its owner) waits for every task. Finished tasks are joined as soon as
// the group is next used, so a long-lived group does not keep dead threads.
//
// A WorkerPool runs short jobs on at most a fixed number of threads; a caller
// that submits while every worker is busy waits for one to come free.
//
// A KeyedPool runs background work on at most a fixed number of threads
// without ever making the caller wait, and coalesces it per key: of the jobs
// under one key at most one runs and one waits, and a newer job replaces the
// waiting one. Jobs of one key never run side by side.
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
#include <unordered_map>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform {

// Returned by Go and Submit once the group or pool is closed.
extern const Error ErrTaskGroupClosed;  // "task group closed"
// Returned by KeyedPool::Submit when its queue of waiting jobs is full.
extern const Error ErrPoolFull;  // "background queue full"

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

class KeyedPool {
 public:
  // At most `maxWorkers` threads, started as work arrives and kept until
  // Close; at most `maxWaiting` jobs wait. The jobs' context is a child of
  // `parent`.
  KeyedPool(std::string name, size_t maxWorkers, size_t maxWaiting, const Context& parent = Background());
  ~KeyedPool();
  KeyedPool(const KeyedPool&) = delete;
  KeyedPool& operator=(const KeyedPool&) = delete;

  // What a job does when another job of its key is running.
  enum class WhenRunning {
    kQueue,  // waits and runs after it (work whose newest values matter)
    kSkip,   // is dropped: the running job serves it
  };

  // Queues fn(ctx) under `key` and returns at once. A job already waiting
  // under the key is dropped for it. Fails once the pool is closed, when
  // `maxWaiting` other jobs wait, or when no worker is running and none can
  // be started; a skipped job is a success.
  [[nodiscard]] Status Submit(const std::string& key, std::function<void(const Context&)> fn,
                              WhenRunning whenRunning = WhenRunning::kQueue);

  // The context every job receives.
  const Context& context() const { return ctx_; }
  // Ends the jobs' context; jobs that wait still run, and see it ended.
  void Cancel();
  // Refuses new jobs, cancels, drops the waiting ones and joins the workers.
  // Idempotent.
  void Close();
  size_t Workers();
  size_t MaxWorkers() const { return maxWorkers_; }
  // Jobs running or waiting.
  size_t Pending();

 private:
  struct Slot {
    bool running = false;
    std::function<void(const Context&)> waiting;  // empty: none waits
  };
  void workerLoop();

  const std::string name_;
  const size_t maxWorkers_;
  const size_t maxWaiting_;
  const Context ctx_;

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::thread> workers_;             // guarded by mu_
  std::unordered_map<std::string, Slot> keys_;   // guarded by mu_; keys with a job running or waiting
  std::deque<std::string> order_;                // guarded by mu_; keys whose waiting job may start, oldest first
  size_t waiting_ = 0;                           // guarded by mu_; slots with a waiting job
  size_t running_ = 0;                           // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
};

}  // namespace platform
