// Threads for work that may take long or wait for the disk, such as reading and sorting a large
// directory or reading a file into the page cache, so that it does not hold up an event loop and
// the other connections served there. They run at the process's own priority: on a busy machine
// a lower one would let every other program come first, and a listing would take many times as
// long as the same listing from another server.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace qm {

class WorkPool {
 public:
  // The threads start with the first job. Once they have, the pool must outlive them: it is
  // never destroyed.
  explicit WorkPool(unsigned threads) : threads_(threads == 0 ? 1 : threads) {}
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `job` on one of the pool's threads, after the jobs submitted before it. `job` must not
  // throw. May be called from any thread.
  void submit(std::function<void()> job);

 private:
  void run_jobs();

  const unsigned threads_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace qm
