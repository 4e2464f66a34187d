/*
 * Workers start one at a time from Submit, up to max_, and then loop in Run taking jobs from the
 * front. The one mutex is released while a job runs.
 */
#include "app/images/job_queue.h"

#include <pthread.h>

namespace app::images {

JobQueue::JobQueue(std::string name, size_t threads) : name_(std::move(name)), max_(threads ? threads : 1) {}

bool JobQueue::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  // An idle worker is woken rather than a thread added; a new thread finds the job already queued.
  if (idle_ == 0 && threads_.size() < max_) {
    threads_.emplace_back([this] { Run(); });
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  } else {
    ready_.notify_one();
  }
  return true;
}

void JobQueue::Close() {
  // Joined outside the lock, which workers need to see closed_.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

void JobQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    --idle_;
    if (closed_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace app::images
