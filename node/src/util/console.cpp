#include "util/console.hpp"

#include <ctime>
#include <cstdio>
#include <string>

namespace util {

namespace {
void write_line(std::FILE* f, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fflush(f);
}
}  // namespace

void ConsoleSink::out(std::string_view line) {
  util::MutexLock lock(mu_);
  write_line(stdout, line);
}

void ConsoleSink::err(std::string_view line) {
  util::MutexLock lock(mu_);
  write_line(stderr, line);
}

ztypes::UtcTime SystemClock::now() const {
  // Read as seconds and nanoseconds: a count of nanoseconds in 64 bits
  // (std::chrono::system_clock) wraps to 1677 in the year 2262.
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return {};
  return ztypes::UtcTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

const ztypes::Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace util
