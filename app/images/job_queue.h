// A few threads that run queued jobs in order of submission. Unlike
// platform::WorkerPool, submitting never waits: the main thread hands loads
// over without ever blocking on busy workers. Jobs left when the queue is
// closed are dropped; Close joins the threads.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mainloop/executor.h"
#include "platform/mainloop/task.h"

namespace app::images {

class JobQueue {
 public:
  JobQueue(std::string name, size_t threads);
  ~JobQueue() { Close(); }
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues `job`; false (and the job is dropped) once closed.
  bool Submit(std::function<void()> job);
  // Drops the jobs not started, waits for the running ones. Idempotent.
  void Close();

 private:
  void Run();

  const std::string name_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_; started as work arrives
  size_t idle_ = 0;                         // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

// Runs `job` on `jobs` and resumes the awaiting main-thread task on the main
// loop with its result (an empty T when the queue is closed). Await it as a
// named local.
template <class T>
struct OnJobQueue {
  JobQueue* jobs;
  std::function<T()> job;
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    platform::mainloop::Resumer resume(h);
    // The executor is taken here, on the main thread: made first on a worker,
    // its set-up would not be ordered before the main loop's use of it.
    auto back = [resume, exec = &platform::mainloop::MainExecutor::Default()] {
      exec->Post([resume] { resume(); });
    };
    bool queued = jobs->Submit([job = std::move(job), result = result, back] {
      *result = job();
      back();
    });
    if (!queued) back();
  }
  T await_resume() { return result->has_value() ? std::move(**result) : T{}; }
};

}  // namespace app::images
