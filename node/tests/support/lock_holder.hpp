#pragma once
// Holds the lock of a shared record on another thread until released, so a
// test can show what waits for it and what does not.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ztest {

template <class Shared>
class LockHolder {
 public:
  explicit LockHolder(Shared& shared) {
    thread_ = std::thread([this, &shared] {
      shared.with([this](auto&) {
        std::unique_lock lock(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  std::thread thread_;
};

}  // namespace ztest
