// A few threads that run queued jobs in order of submission. Unlike
// platform::WorkerPool, submitting never waits: the main thread hands loads
// over without ever blocking on busy workers. Jobs left when the queue is
// closed are dropped; Close joins the threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace app::images
