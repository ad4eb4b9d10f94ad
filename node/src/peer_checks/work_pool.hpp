#pragma once
// A fixed set of named worker threads running queued jobs in arrival order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.hpp"

namespace peer_checks {

class WorkPool {
 public:
  /// Threads named `name` and their number ("zn-check-2").
  explicit WorkPool(std::size_t threads, std::string name = "zn-work");
  /// Runs the jobs still queued, then joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void post(std::function<void()> job);

  /// The job's result, to be waited for by the caller.
  template <class F>
  auto run(F job) -> std::future<decltype(job())> {
    using R = decltype(job());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result;
  }

  std::size_t size() const { return threads_.size(); }

 private:
  void work();

  util::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

/// A node's pool for block checks: one thread per core but one (the
/// applying thread keeps its own), at least two, at most eight.
std::shared_ptr<WorkPool> new_check_pool();

}  // namespace peer_checks
