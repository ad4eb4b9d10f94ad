#pragma once
// Fatal internal errors: a broken invariant, a poisoned lock, an impossible
// state. They are thrown as FatalError, caught at the edge of every task and
// reported by panic_hook; on the start-up sequence they end the process (101).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "ztypes/log.hpp"

namespace znode {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// A standard library without std::source_location (libstdc++ under clang 14,
// which the thread-safety build uses): the same fields from the builtins.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

struct FatalError : std::exception {
  std::optional<std::string> message;
  SourceLocation where;
  FatalError(std::optional<std::string> text, SourceLocation loc) : message(std::move(text)), where(loc) {}
  const char* what() const noexcept override { return message ? message->c_str() : "fatal error"; }
};

/// Throws a FatalError with the caller's position.
[[noreturn]] void z_panic(std::string message, SourceLocation where = SourceLocation::current());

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
void report_exception(std::exception_ptr error, SourceLocation fallback = SourceLocation::current());

/// Runs a detached piece of work: a fatal error in it is reported and ends
/// only that work.
template <class F>
void run_reported(F&& work, SourceLocation where = SourceLocation::current()) {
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
