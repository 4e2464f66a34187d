/*
 * Runs background work on threads that the classes here own, and joins those threads before the
 * owner goes away. TaskGroup gives each task its own thread and joins it once its finished flag is
 * set; WorkerPool and KeyedPool add threads as load grows and have them loop over a queue. In each
 * class one mutex guards the changing state, and it is released while submitted code runs and
 * while threads are joined. Close sets closed_ under that mutex first and joins last.
 */
#include "platform/base/tasks.h"

#include <cstdio>
#include <exception>
#include <system_error>

namespace platform {

const Error ErrTaskGroupClosed = Error::Sentinel("task group closed");
const Error ErrPoolFull = Error::Sentinel("background queue full");

TaskGroup::TaskGroup(std::string name, const Context& parent)
    : name_(std::move(name)), ctx_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() { Close(); }

Status TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrTaskGroupClosed);
  reapLocked(lock);
  auto it = tasks_.emplace(tasks_.end(), Task{std::move(name), {}, false});
  try {
    // List iterators stay valid while other tasks are added or removed, so the thread can hold on
    // to its entry. It cannot set finished before Go releases mu_, so the thread handle is in
    // place by the time the task can be reaped.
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

// Finished tasks are spliced out under the lock, so two callers never join the same thread. mu_ is
// released for the joins because a task's captures are destroyed on its thread after finished is
// set, and a destructor there may need the group. Other calls can change the group meanwhile.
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
  // A task that waited here would wait for its own finished flag, which is set only after its
  // function returns.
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
  // Each queued job has claimed an idle worker, so another thread is needed once the claims reach
  // idle_. With one idle worker and one queued job, 1 >= 1 starts a second; idle_ becomes 2 and
  // the wait below passes at once, as 1 < 2.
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
    // The job leaves the queue and its worker stops being idle in one locked step, which keeps
    // jobs_ no longer than idle_.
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

KeyedPool::KeyedPool(std::string name, size_t maxWorkers, size_t maxWaiting, const Context& parent)
    : name_(std::move(name)),
      maxWorkers_(maxWorkers ? maxWorkers : 1),
      maxWaiting_(maxWaiting ? maxWaiting : 1),
      ctx_(WithCancel(parent)) {}

KeyedPool::~KeyedPool() { Close(); }

Status KeyedPool::Submit(const std::string& key, std::function<void(const Context&)> fn, WhenRunning whenRunning) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrTaskGroupClosed);
  auto it = keys_.find(key);
  // Replacing happens even with kSkip, and leaves waiting_ and order_ alone, so it works when the
  // pool is full and the key keeps its place.
  if (it != keys_.end() && it->second.waiting) {
    std::swap(it->second.waiting, fn);  // the newer job takes the waiting one's place
    lock.unlock();                      // what the older one captured goes outside the lock
    return Ok();
  }
  if (it != keys_.end() && whenRunning == WhenRunning::kSkip) {
    lock.unlock();
    return Ok();  // the job of the key that runs serves this one
  }
  if (waiting_ >= maxWaiting_) return Fail(ErrPoolFull);
  const bool startable = it == keys_.end() || !it->second.running;
  // With 3 workers, 2 running jobs and 1 key in order_, idle is 1 and already claimed, so 1 >= 1
  // starts a fourth thread if maxWorkers_ allows.
  const size_t idle = workers_.size() - running_;
  if (startable && order_.size() >= idle && workers_.size() < maxWorkers_) {
    try {
      workers_.emplace_back([this] { workerLoop(); });
    } catch (const std::system_error& e) {
      if (workers_.empty()) return Fail(name_ + ": cannot start a worker: " + e.what());
      // Fewer workers than hoped: the job waits for one of those that run.
    }
  }
  auto& slot = it != keys_.end() ? it->second : keys_[key];
  slot.waiting = std::move(fn);
  ++waiting_;
  // A key whose job runs is kept out of order_; workerLoop adds it when that job ends, which keeps
  // jobs of one key apart.
  if (startable) {
    order_.push_back(key);
    ready_.notify_one();
  }
  return Ok();
}

void KeyedPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return closed_ || !order_.empty(); });
    if (closed_) return;
    std::string key = std::move(order_.front());
    order_.pop_front();
    auto& slot = keys_.at(key);
    auto job = std::move(slot.waiting);
    // A moved-from std::function need not be empty, and an empty one is what marks that no job
    // waits.
    slot.waiting = nullptr;
    slot.running = true;
    --waiting_;
    ++running_;
    lock.unlock();
    job(ctx_);
    job = nullptr;  // release what the job captured before it counts as done
    lock.lock();
    --running_;
    auto& done = keys_.at(key);  // the map may have grown meanwhile
    done.running = false;
    if (done.waiting) {
      // No notify is needed, as this worker goes straight back to check order_.
      order_.push_back(std::move(key));  // a job that came while this one ran
    } else {
      keys_.erase(key);
    }
  }
}

void KeyedPool::Cancel() { ctx_.Cancel(); }

void KeyedPool::Close() {
  std::vector<std::thread> workers;
  std::vector<std::function<void(const Context&)>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taking the threads out leaves workers_ empty, so a second Close has none to join.
    workers.swap(workers_);
    for (auto& [key, slot] : keys_) {  // running slots stay: their workers end them
      if (slot.waiting) dropped.push_back(std::move(slot.waiting));
      slot.waiting = nullptr;
    }
    order_.clear();
    waiting_ = 0;
  }
  Cancel();
  ready_.notify_all();
  dropped.clear();  // what the waiting jobs captured goes outside the lock
  for (auto& w : workers) {
    if (w.get_id() == std::this_thread::get_id()) {
      std::fprintf(stderr, "%s: a job closes its own pool\n", name_.c_str());
      std::terminate();
    }
    w.join();
  }
}

size_t KeyedPool::Workers() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t KeyedPool::Pending() {
  std::lock_guard lock(mu_);
  return running_ + waiting_;
}

}  // namespace platform
