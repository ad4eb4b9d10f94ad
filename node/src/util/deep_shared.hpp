#pragma once
// A shared pointer whose pointee is const whenever its holder is: a record
// held const hands out only const access to what it points at, and cannot be
// copied into a holder that would hand out more.
#include <memory>
#include <utility>

namespace util {

template <class T>
class DeepShared {
 public:
  DeepShared() = default;
  DeepShared(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT: a drop-in for the shared_ptr it wraps
  // Copied only from a holder that may change the pointee itself (no copy
  // from a const one is declared, so a record holding one copies the same way).
  DeepShared(DeepShared& other) : p_(other.p_) {}
  DeepShared(DeepShared&&) noexcept = default;
  DeepShared& operator=(DeepShared& other) {
    p_ = other.p_;
    return *this;
  }
  DeepShared& operator=(DeepShared&&) noexcept = default;

  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  std::shared_ptr<T> shared() { return p_; }
  std::shared_ptr<const T> shared() const { return p_; }

 private:
  std::shared_ptr<T> p_;
};

}  // namespace util
