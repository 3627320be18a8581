/*
 * Runs queued jobs on detached threads that take them, oldest first, from one mutex-guarded queue.
 */
#include "work_pool.hpp"

#include <thread>
#include <utility>

namespace qm {

void WorkPool::submit(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // The exchange yields false only once, so one caller alone starts the threads.
    start = !std::exchange(started_, true);
  }
  if (start) {
    for (unsigned i = 0; i < threads_; ++i) std::thread([this] { run_jobs(); }).detach();
  }
  job_ready_.notify_one();
}

void WorkPool::run_jobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      job_ready_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so other threads can submit and take jobs meanwhile.
    job();
  }
}

}  // namespace qm
