/*
 * Writes log lines to stdout and stderr and reads the wall clock, each through one shared object
 * built on first use. Both streams share one mutex, so a line is written and flushed before
 * another thread's line starts on either.
 */
#include "config/console.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace config {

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
  std::lock_guard lock(mu_);
  write_line(stdout, line);
}

void ConsoleSink::err(std::string_view line) {
  std::lock_guard lock(mu_);
  write_line(stderr, line);
}

ztypes::LogSink& console_sink() {
  static ConsoleSink sink;
  return sink;
}

ztypes::UtcTime SystemClock::now() const {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
  // becomes -1 s and 999999999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return ztypes::UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

const ztypes::Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace config
