#pragma once
// The runtime on which the asynchronous commands run, each as its own task.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zshell {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  /// Drops the tasks not yet started and joins the workers once the running
  /// ones end. The program never gets here (it ends with _exit, so a task
  /// waiting on a silent node does not hold its exit).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zshell
