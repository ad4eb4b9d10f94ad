#pragma once
// A record shared by the edge modules (HTTP handlers, peer layer, start-up),
// reached only through the function that holds its lock.
#include <mutex>
#include <utility>

namespace config {

/// A record behind its own mutex, shared by reference count.
template <class T>
class Shared {
 public:
  template <class... Args>
  explicit Shared(Args&&... args) : value_(std::forward<Args>(args)...) {}

  /// Runs `work` on the record with the lock held and returns its result.
  template <class F>
  decltype(auto) with(F&& work) {
    std::lock_guard lock(mu_);
    return std::forward<F>(work)(value_);
  }
  /// Runs `work` only when the lock is free at once; false when it was not.
  template <class F>
  bool try_with(F&& work) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock) return false;
    std::forward<F>(work)(value_);
    return true;
  }
  template <class F>
  decltype(auto) with(F&& work) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(work)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace config
