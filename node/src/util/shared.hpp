#pragma once
// A record shared by the edge modules (HTTP handlers, peer layer, start-up),
// reached only through the function that holds its lock.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "util/mutex.hpp"

namespace util {

/// A record behind its own mutex, shared by reference count.
template <class T>
class Shared {
 public:
  /// How long bulk work lets waiting threads go first (see with_after_waiters):
  /// a bound, so that a steady stream of waiters cannot stop it.
  static constexpr std::chrono::milliseconds kWaiterPatience{50};

  template <class... Args>
  explicit Shared(Args&&... args) : value_(std::forward<Args>(args)...) {}

  /// Runs `work` on the record with the lock held and returns its result.
  template <class F>
  decltype(auto) with(F&& work) EXCLUDES(mu_) {
    Waiting waiting(waiting_);
    util::MutexLock lock(mu_);
    waiting.done();
    return std::forward<F>(work)(value_);
  }
  template <class F>
  decltype(auto) with(F&& work) const EXCLUDES(mu_) {
    Waiting waiting(waiting_);
    util::MutexLock lock(mu_);
    waiting.done();
    return std::forward<F>(work)(value_);
  }
  /// As `with`, for bulk work done as a run of short holds (catch-up): threads
  /// already waiting go first. The mutex is not fair, so without this a thread
  /// that locks again right after unlocking keeps a waiting reader out for the
  /// whole run. Sleeps until the count of waiting threads changes (each one
  /// that gets the lock wakes it), and stops looking once `patience` passed.
  template <class F>
  decltype(auto) with_after_waiters(F&& work, std::chrono::milliseconds patience = kWaiterPatience) EXCLUDES(mu_) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (int seen = waiting_.load(std::memory_order_acquire); seen > 0 && std::chrono::steady_clock::now() < give_up;
         seen = waiting_.load(std::memory_order_acquire))
      waiting_.wait(seen, std::memory_order_acquire);
    return with(std::forward<F>(work));
  }
  /// Threads blocked in `with` right now.
  int waiting() const { return waiting_.load(std::memory_order_relaxed); }
  /// Runs `work` only when the lock is free at once; false when it was not.
  template <class F>
  bool try_with(F&& work) EXCLUDES(mu_) {
    if (!mu_.try_lock()) return false;
    util::MutexLock lock(mu_, std::adopt_lock);
    std::forward<F>(work)(value_);
    return true;
  }
  template <class F>
  bool try_with(F&& work) const EXCLUDES(mu_) {
    if (!mu_.try_lock()) return false;
    util::MutexLock lock(mu_, std::adopt_lock);
    std::forward<F>(work)(value_);
    return true;
  }

 private:
  // Counts a thread from before it asks for the lock until it has it, however
  // the wait ends.
  class Waiting {
   public:
    explicit Waiting(std::atomic<int>& count) : count_(count) { count_.fetch_add(1, std::memory_order_relaxed); }
    void done() {
      if (counted_) {
        count_.fetch_sub(1, std::memory_order_release);
        count_.notify_all();  // a system call only when a thread sleeps on it
      }
      counted_ = false;
    }
    ~Waiting() { done(); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    std::atomic<int>& count_;
    bool counted_ = true;
  };

  mutable util::Mutex mu_;
  mutable std::atomic<int> waiting_{0};
  T value_ GUARDED_BY(mu_);
};

}  // namespace util
