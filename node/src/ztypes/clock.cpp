/*
 * Reads the system clock as UTC seconds and nanoseconds, through one shared object.
 */
#include "ztypes/clock.hpp"

#include <chrono>

namespace ztypes {

UtcTime SystemClock::now() const {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates towards zero: one nanosecond before 1970 gives 0 and -1, corrected to -1
  // and 999'999'999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace ztypes
