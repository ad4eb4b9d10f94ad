/*
 * Reports fatal errors on standard error and ends the process. z_panic only throws, with the
 * source position inside the exception; a catcher passes it to report_exception, which builds the
 * report that panic_hook prints. Reporting does not end the process: that is a separate step,
 * taken here by the terminate handler.
 */
#include "main/panic.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace znode {

void z_panic(std::string message, SourceLocation where) { throw FatalError(std::move(message), where); }

std::pair<std::string, std::string> panic_report_texts(const PanicReport& r) {
  std::string first = fmt::format("\n[FATAL PANIC] panicked at {}:{}:{}", r.file, r.line, r.column);
  if (r.message) first += ":\n" + *r.message;
  first += "\n";
  std::string second = fmt::format("[FATAL PANIC] at {}:{}:{}\n", r.file, r.line, r.column);
  return {first, second};
}

namespace {
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    // A short write resumes from `done`; an error gives up, since the report has no other way out.
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

PanicReport report_from(SourceLocation where, std::optional<std::string> message) {
  return PanicReport{std::move(message), where.file_name(), where.line(), where.column()};
}
}  // namespace

void panic_hook(const PanicReport& report) {
  auto [first, second] = panic_report_texts(report);
  // The writes below bypass stdio, so text still buffered there must go first to keep its order.
  std::fflush(stderr);
  write_all(STDERR_FILENO, first);
  write_all(STDERR_FILENO, second);
}

void report_exception(std::exception_ptr error, SourceLocation fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& e) {
    panic_hook(report_from(e.where, e.message));
  } catch (const std::exception& e) {
    panic_hook(report_from(fallback, std::string(e.what())));
  } catch (...) {
    panic_hook(report_from(fallback, std::nullopt));
  }
}

void install_panic_hook() {
  std::set_terminate([] {
    // Null when terminate was called with no exception being handled.
    if (auto e = std::current_exception()) report_exception(e);
    else panic_hook(report_from(SourceLocation::current(), std::string("terminate called")));
    exit_process(101);
  });
}

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Runs no destructors or atexit handlers and waits for no thread, so the flushes above must come
  // first.
  std::_Exit(code);
}

void fatal_startup(ztypes::LogSink& log, const std::string& line) {
  log.err(line);
  exit_process(1);
}

}  // namespace znode
