#pragma once
// Fatal internal errors: a broken invariant, a poisoned lock, an impossible
// state. They are thrown as FatalError, caught at the edge of every task and
// reported by panic_hook; on the start-up sequence they end the process (101).
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>

#include "ztypes/log.hpp"

namespace znode {

struct FatalError : std::exception {
  std::optional<std::string> message;
  std::source_location where;
  FatalError(std::optional<std::string> text, std::source_location loc) : message(std::move(text)), where(loc) {}
  const char* what() const noexcept override { return message ? message->c_str() : "fatal error"; }
};

/// Throws a FatalError with the caller's position.
[[noreturn]] void z_panic(std::string message, std::source_location where = std::source_location::current());

/// One fatal error: its message text (may be absent) and source position.
struct PanicReport {
  std::optional<std::string> message;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

/// The two writes of a report: "\n[FATAL PANIC] panicked at f:l:c[:\nmsg]\n"
/// and "[FATAL PANIC] at f:l:c\n".
std::pair<std::string, std::string> panic_report_texts(const PanicReport& report);

/// Writes a report on standard error as two whole writes, then flushes. Takes
/// none of the node's locks; safe on any thread.
void panic_hook(const PanicReport& report);

/// Reports an escaped exception: a FatalError with its own position, any other
/// exception with its what() text and `fallback` as position, and an unknown
/// one without a message.
void report_exception(std::exception_ptr error, std::source_location fallback = std::source_location::current());

/// Runs a detached piece of work: a fatal error in it is reported and ends
/// only that work.
template <class F>
void run_reported(F&& work, std::source_location where = std::source_location::current()) {
  try {
    work();
  } catch (...) {
    report_exception(std::current_exception(), where);
  }
}

/// Installs the process-wide handler: an exception that escapes a thread is
/// reported and ends the process with exit code 101.
void install_panic_hook();

/// Flushes both streams and ends the process at once (no static destructors
/// under running threads).
[[noreturn]] void exit_process(int code);

/// Writes a fatal start-up line on standard error and ends with exit code 1.
[[noreturn]] void fatal_startup(ztypes::LogSink& log, const std::string& line);

}  // namespace znode
