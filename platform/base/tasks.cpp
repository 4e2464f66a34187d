#include "platform/base/tasks.h"

#include <cstdio>
#include <exception>
#include <system_error>

namespace platform {

const Error ErrTaskGroupClosed = Error::Sentinel("task group closed");

TaskGroup::TaskGroup(std::string name, const Context& parent)
    : name_(std::move(name)), ctx_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() { Close(); }

Status TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrTaskGroupClosed);
  reapLocked(lock);
  auto it = tasks_.emplace(tasks_.end(), Task{std::move(name), {}, false});
  try {
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      fn(ctx_);
      std::lock_guard done(mu_);
      it->finished = true;
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    std::string what = name_ + ": cannot start " + it->name + ": " + e.what();
    tasks_.erase(it);
    return Fail(what);
  }
  return Ok();
}

void TaskGroup::reapLocked(std::unique_lock<std::mutex>& lock) {
  std::list<Task> done;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) done.splice(done.end(), tasks_, it);
    it = next;
  }
  if (done.empty()) return;
  lock.unlock();
  for (auto& t : done) t.thread.join();  // each has returned from its body already
  lock.lock();
}

void TaskGroup::checkNotOwnThread() {  // requires mu_ held
  for (auto& t : tasks_) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      std::fprintf(stderr, "%s: task %s waits for its own group\n", name_.c_str(), t.name.c_str());
      std::terminate();
    }
  }
}

void TaskGroup::Cancel() { ctx_.Cancel(); }

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  checkNotOwnThread();
  changed_.wait(lock, [&] {
    for (auto& t : tasks_)
      if (!t.finished) return false;
    return true;
  });
  reapLocked(lock);
}

void TaskGroup::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Cancel();
  Wait();
}

size_t TaskGroup::Running() {
  std::unique_lock lock(mu_);
  reapLocked(lock);
  return tasks_.size();
}

WorkerPool::WorkerPool(std::string name, size_t maxWorkers) : name_(std::move(name)), max_(maxWorkers ? maxWorkers : 1) {}

WorkerPool::~WorkerPool() { Close(); }

Status WorkerPool::Submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrTaskGroupClosed);
  if (jobs_.size() >= idle_ && workers_.size() < max_) {
    try {
      workers_.emplace_back([this] { workerLoop(); });
      ++idle_;
    } catch (const std::system_error& e) {
      if (workers_.empty()) return Fail(name_ + ": cannot start a worker: " + e.what());
      // Fewer workers than hoped: wait for one of those that run.
    }
  }
  workerFree_.wait(lock, [&] { return closed_ || jobs_.size() < idle_; });
  if (closed_) return Fail(ErrTaskGroupClosed);
  jobs_.push_back(std::move(job));
  workReady_.notify_one();
  return Ok();
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    workReady_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // closed and drained
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before counting as free
    lock.lock();
    ++idle_;
    workerFree_.notify_one();
  }
}

void WorkerPool::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    workers.swap(workers_);
  }
  workReady_.notify_all();
  workerFree_.notify_all();
  for (auto& w : workers) {
    if (w.get_id() == std::this_thread::get_id()) {
      std::fprintf(stderr, "%s: a job closes its own pool\n", name_.c_str());
      std::terminate();
    }
    w.join();
  }
}

size_t WorkerPool::Workers() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace platform
