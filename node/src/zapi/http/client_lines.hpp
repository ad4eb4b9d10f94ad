#pragma once
// The lines HTTP clients cause (failed handshakes and connections, handler
// failures, accept errors, the connection cap): each client address has a
// share a minute per kind of line, and every client together a total a
// minute, so that opening connections from any number of addresses cannot
// flood the log. What is left out is counted in lines printed once its
// minute is over.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "util/line_shares.hpp"
#include "util/mutex.hpp"
#include "ztypes/log.hpp"

namespace zapi::http {

enum class ClientLineKind { Accept, Handshake, Connection, Handler, Capacity };

class ClientLines {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  /// Counts go to `log` (standard error, beside the lines they count).
  /// `now`: the monotonic clock (none: the process's).
  explicit ClientLines(ztypes::LogSink& log, util::LineLimits limits = {}, Now now = nullptr);
  ClientLines(const ClientLines&) = delete;
  ClientLines& operator=(const ClientLines&) = delete;

  struct Turn {
    bool print = false;          // the caller prints its line now
    bool start_flusher = false;  // a count is to come and no flusher runs: the caller starts one
  };
  /// A line about `address` (empty: a cause with no address, held to the
  /// total alone). Prints the counts that are due first.
  Turn take(const std::string& address, ClientLineKind kind);

  /// Prints the counts whose minute is over. False once no count is left to
  /// come: the flusher then stops, and the next line counted starts one.
  bool flush();

  ztypes::LogSink& log() { return log_; }

 private:
  void print_counts(const std::vector<util::HeldBackCount>& counts);

  ztypes::LogSink& log_;
  const util::LineLimits limits_;
  const Now now_;
  util::Mutex mu_;
  util::LineShares shares_ GUARDED_BY(mu_);
  bool flusher_running_ GUARDED_BY(mu_) = false;
};

}  // namespace zapi::http
