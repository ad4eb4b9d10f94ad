#include "core/worker_pool.hpp"

#include <memory>

namespace zshell {

WorkerPool::WorkerPool(unsigned threads) : queue_(std::make_shared<Queue>()) {
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([queue = queue_] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(queue->mutex);
          queue->ready.wait(lock, [&] { return !queue->tasks.empty(); });
          task = std::move(queue->tasks.front());
          queue->tasks.pop_front();
        }
        task();
      }
    }).detach();
  }
}

WorkerPool::~WorkerPool() = default;

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
}

}  // namespace zshell
