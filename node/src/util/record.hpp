#pragma once
// A shared record that readers see only as const, and that is changed
// through `change` alone: after each change, with the lock still held, the
// record's watcher sees the result, so what is kept beside the record (read
// indexes) never lags it. Whoever holds it const can only read it.
#include <chrono>
#include <functional>
#include <utility>

#include "util/shared.hpp"

namespace util {

template <class T>
class Record {
 public:
  /// Called after every change, lock held; it must not take the record.
  using Watcher = std::function<void(const T&)>;

  template <class... Args>
  explicit Record(Watcher watcher, Args&&... args)
      : watcher_(std::move(watcher)), shared_(std::forward<Args>(args)...) {}

  /// Runs `work` on the record, read only, with the lock held.
  template <class F>
  decltype(auto) with(F&& work) const {
    return shared_.with(std::forward<F>(work));
  }
  /// As `with`, only when the lock is free at once; false when it was not.
  template <class F>
  bool try_with(F&& work) const {
    return shared_.try_with(std::forward<F>(work));
  }
  /// Threads blocked waiting for the lock right now.
  int waiting() const { return shared_.waiting(); }

  /// Runs `work` on the record with the lock held, then the watcher.
  template <class F>
  decltype(auto) change(F&& work) {
    return shared_.with(watched(work));
  }
  /// As `change`, only when the lock is free at once; false when it was not.
  template <class F>
  bool try_change(F&& work) {
    return shared_.try_with(watched(work));
  }
  /// As `change`, for bulk work done as a run of short holds (catch-up):
  /// threads already waiting go first, for at most `patience` (see
  /// Shared::with_after_waiters).
  template <class F>
  decltype(auto) change_after_waiters(F&& work,
                                      std::chrono::milliseconds patience = Shared<T>::kWaiterPatience) {
    return shared_.with_after_waiters(watched(work), patience);
  }

 private:
  // Runs the watcher when the change ends, however it ends, before the lock goes.
  struct Watch {
    const Watcher& watcher;
    const T& value;
    ~Watch() {
      if (watcher) watcher(value);
    }
  };
  template <class F>
  auto watched(F& work) {
    return [this, &work](T& value) -> decltype(auto) {
      Watch watch{watcher_, value};
      return std::forward<F>(work)(value);
    };
  }

  const Watcher watcher_;
  Shared<T> shared_;
};

}  // namespace util
