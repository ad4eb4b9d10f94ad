/*
 * Workers share one job queue under a mutex and sleep on a condition variable until a job is
 * posted or the destructor sets the stop flag.
 */
#include "peer_checks/work_pool.hpp"

#include <algorithm>

#include "util/threads.hpp"

namespace peer_checks {

WorkPool::WorkPool(std::size_t threads, std::string name) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this, name = util::numbered_name(name, static_cast<unsigned>(i))] {
      util::name_this_thread(name);
      work();
    });
}

WorkPool::~WorkPool() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkPool::post(std::function<void()> job) {
  {
    util::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      util::UniqueLock lock(mu_);
      while (!stopping_ && jobs_.empty()) lock.wait(cv_);
      // Reached with no jobs only when stopping, so jobs still queued at shutdown are run before
      // the threads end.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run with the lock released, so other workers can take jobs and a job may itself post.
    job();
  }
}

std::shared_ptr<WorkPool> new_check_pool() {
  const std::size_t cores = std::thread::hardware_concurrency();
  // 4 cores give 3 threads, 16 give 8; an unknown count, reported as 0, gives 2.
  return std::make_shared<WorkPool>(std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 2, 8), "zn-check");
}

}  // namespace peer_checks
