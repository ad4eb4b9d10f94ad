#pragma once
// A record shared by the edge modules (HTTP handlers, peer layer, start-up),
// reached only through the function that holds its lock.
#include <mutex>
#include <utility>

namespace zconfig {

/// A record behind its own mutex, shared by reference count.
template <class T>
class Shared {
 public:
  template <class... Args>
  explicit Shared(Args&&... args) : value(std::forward<Args>(args)...) {}

  /// Runs `work` on the record with the lock held and returns its result.
  template <class F>
  decltype(auto) with(F&& work) {
    std::lock_guard lock(mu);
    return std::forward<F>(work)(value);
  }
  template <class F>
  decltype(auto) with(F&& work) const {
    std::lock_guard lock(mu);
    return std::forward<F>(work)(value);
  }

  // Still public for the callers that lock by hand; they move to with().
  mutable std::mutex mu;
  T value;
};

}  // namespace zconfig
