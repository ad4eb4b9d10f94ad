#pragma once
// The lines HTTP clients cause (failed handshakes and connections, handler
// failures, accept errors, the connection cap, and what a request makes a
// route print): each client address has a share a minute per kind of line,
// and every client together a total a minute, so that sending requests or
// opening connections from any number of addresses cannot flood the log.
// What is left out is counted in lines printed once its minute is over.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "util/line_shares.hpp"
#include "util/mutex.hpp"
#include "ztypes/log.hpp"

namespace zapi::http {

/// Each kind has its own share per address, so a flood of one hides no other.
enum class ClientLineKind { Accept, Handshake, Connection, Handler, Capacity, Request };

class ClientLines {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  /// Starts a task that calls `flush` until it answers false; false when it
  /// could not be started (its runtime is gone).
  using StartFlusher = std::function<bool()>;

  /// `now`: the monotonic clock (none: the process's).
  explicit ClientLines(util::LineLimits limits = {}, Now now = nullptr);
  ClientLines(const ClientLines&) = delete;
  ClientLines& operator=(const ClientLines&) = delete;

  /// Whether a line about `address` (empty: a cause with no address, held to
  /// the total alone) goes now; the caller prints it. The counts that are
  /// due go to `log` first (standard error). A line left out starts the
  /// flusher when none runs.
  bool take(ztypes::LogSink& log, const std::string& address, ClientLineKind kind);

  /// Prints to `log` the counts whose minute is over. False once no count is
  /// left to come: the flusher then stops, and the next line left out starts one.
  bool flush(ztypes::LogSink& log);

  /// How a count is printed once its minute is over when no line comes after
  /// it: the server sets a timer on its runtime. None: with the next line.
  void set_flusher(StartFlusher start);

 private:
  void print_counts(ztypes::LogSink& log, const std::vector<util::HeldBackCount>& counts) const;

  const util::LineLimits limits_;
  const Now now_;
  util::Mutex mu_;
  util::LineShares shares_ GUARDED_BY(mu_);
  StartFlusher start_flusher_ GUARDED_BY(mu_);
  bool flusher_running_ GUARDED_BY(mu_) = false;
};

}  // namespace zapi::http
