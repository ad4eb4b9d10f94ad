#pragma once
// The console and the wall clock: the edge's implementations of the log sink
// and clock interfaces that the core takes as inputs. The node context holds
// the ones its parts use.
#include <mutex>
#include <string_view>

#include "util/mutex.hpp"
#include "ztypes/clock.hpp"
#include "ztypes/log.hpp"

namespace util {

/// Writes to the process's standard output and error, a whole line at a time;
/// the lock keeps lines from several threads whole.
class ConsoleSink final : public ztypes::LogSink {
 public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;

 private:
  util::Mutex mu_;
};

/// The real UTC clock.
class SystemClock final : public ztypes::Clock {
 public:
  ztypes::UtcTime now() const override;
};

/// A system clock for code given none (it holds nothing).
const ztypes::Clock& system_clock();

}  // namespace util
