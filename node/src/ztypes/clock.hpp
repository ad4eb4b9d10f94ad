#pragma once
// UTC time with nanoseconds, and the injectable clock every time-dependent
// rule takes so that tests can fix "now" (the wall clock lives at the edge).
#include <compare>
#include <cstdint>

namespace ztypes {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999'999'999
  auto operator<=>(const UtcTime&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

/// A clock that says what the test sets.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime t = {}) : t_(t) {}
  UtcTime now() const override { return t_; }
  void set(UtcTime t) { t_ = t; }
  void advance(std::int64_t seconds) { t_.seconds += seconds; }

 private:
  UtcTime t_;
};

}  // namespace ztypes
