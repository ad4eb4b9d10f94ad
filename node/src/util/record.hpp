#pragma once
// A shared record that readers see only as const, and that is changed
// through `change` alone: after each change, with the lock still held, the
// record's watcher sees the result, so what is kept beside the record (read
// indexes) never lags it. Whoever holds it const can only read it.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "util/mutex.hpp"

namespace util {

template <class T>
class Record {
 public:
  /// Called after every change, lock held; it must not take the record.
  using Watcher = std::function<void(const T&)>;

  template <class... Args>
  explicit Record(Watcher watcher, Args&&... args)
      : watcher_(std::move(watcher)), value_(std::forward<Args>(args)...) {}

  /// Runs `work` on the record, read only, with the lock held.
  template <class F>
  decltype(auto) with(F&& work) const EXCLUDES(mu_) {
    Waiting waiting(waiting_);
    util::MutexLock lock(mu_);
    waiting.done();
    return std::forward<F>(work)(std::as_const(value_));
  }
  /// As `with`, only when the lock is free at once; false when it was not.
  template <class F>
  bool try_with(F&& work) const EXCLUDES(mu_) {
    if (!mu_.try_lock()) return false;
    util::MutexLock lock(mu_, std::adopt_lock);
    std::forward<F>(work)(std::as_const(value_));
    return true;
  }
  /// Threads blocked waiting for the lock right now.
  int waiting() const { return waiting_.load(std::memory_order_relaxed); }

  /// Runs `work` on the record with the lock held, then the watcher.
  template <class F>
  decltype(auto) change(F&& work) EXCLUDES(mu_) {
    Waiting waiting(waiting_);
    util::MutexLock lock(mu_);
    waiting.done();
    Watch watch{watcher_, value_};
    return std::forward<F>(work)(value_);
  }
  /// As `change`, only when the lock is free at once; false when it was not.
  template <class F>
  bool try_change(F&& work) EXCLUDES(mu_) {
    if (!mu_.try_lock()) return false;
    util::MutexLock lock(mu_, std::adopt_lock);
    Watch watch{watcher_, value_};
    std::forward<F>(work)(value_);
    return true;
  }
  /// As `change`, for bulk work done as a run of short holds (catch-up):
  /// threads already waiting go first, for at most `patience`. The mutex is
  /// not fair, so without this a thread that locks again right after
  /// unlocking keeps a waiting reader out for the whole run.
  template <class F>
  decltype(auto) change_after_waiters(F&& work, std::chrono::milliseconds patience = kPatience) EXCLUDES(mu_) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (waiting_.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    return change(std::forward<F>(work));
  }

 private:
  // A bound, so that a steady stream of waiters cannot stop bulk work.
  static constexpr std::chrono::milliseconds kPatience{50};

  class Waiting {
   public:
    explicit Waiting(std::atomic<int>& count) : count_(count) { count_.fetch_add(1, std::memory_order_relaxed); }
    void done() {
      if (counted_) count_.fetch_sub(1, std::memory_order_relaxed);
      counted_ = false;
    }
    ~Waiting() { done(); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    std::atomic<int>& count_;
    bool counted_ = true;
  };
  // Runs the watcher when the change ends, however it ends, before the lock goes.
  struct Watch {
    const Watcher& watcher;
    const T& value;
    ~Watch() {
      if (watcher) watcher(value);
    }
  };

  const Watcher watcher_;
  mutable util::Mutex mu_;
  mutable std::atomic<int> waiting_{0};
  T value_ GUARDED_BY(mu_);
};

}  // namespace util
