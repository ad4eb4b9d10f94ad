#pragma once
// The runtime on which the asynchronous commands run, each as its own task.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zshell {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  /// Detaches the workers: a task waiting on a silent node must not hold the
  /// program's exit (its page is gone with the window).
  ~WorkerPool();
  void post(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<Queue> queue_;
};

}  // namespace zshell
