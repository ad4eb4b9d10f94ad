// The command pool owns its workers: a task that runs when the pool goes
// finishes before the pool is gone, and tasks not yet started are dropped
// instead of running against what the pool's owner has let go.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "core/worker_pool.hpp"

using zshell::WorkerPool;

TEST(WorkerPool, RunsTasksAndJoinsTheRunningOneWhenItGoes) {
  std::promise<void> started;
  std::promise<void> let_go;
  auto go = let_go.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<int> queued_ran{0};
  std::future<void> destroyed;
  {
    auto pool = std::make_unique<WorkerPool>(1);
    std::promise<void> ran;
    pool->post([&] { ran.set_value(); });
    ran.get_future().wait();

    pool->post([&] {
      started.set_value();
      go.wait();
      finished = true;
    });
    started.get_future().wait();
    pool->post([&] { ++queued_ran; });
    destroyed = std::async(std::launch::async, [p = pool.release()] { delete p; });
    // The destructor waits for the running task.
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    let_go.set_value();
    destroyed.get();
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(queued_ran, 0);
}
