/*
 * Decides which client-caused lines may be printed and reports how many were held back. take and
 * flush update the shares and the flusher flag under one mutex, then print from a local list after
 * releasing it, so slow log output does not block other callers.
 */
#include "zapi/http/client_lines.hpp"

#include <fmt/format.h>

namespace zapi::http {

ClientLines::ClientLines(util::LineLimits limits, Now now)
    : limits_(limits), now_(now ? std::move(now) : Now(&std::chrono::steady_clock::now)) {}

bool ClientLines::take(ztypes::LogSink& log, const std::string& address, ClientLineKind kind) {
  const auto now = now_();
  std::vector<util::HeldBackCount> counts;
  bool print = false;
  StartFlusher start;
  {
    util::MutexLock lock(mu_);
    print = util::take_lines(shares_, address, static_cast<int>(kind), 1, now, limits_, counts);
    if (!print && !flusher_running_ && start_flusher_) {
      // Set before the lock is released, so concurrent callers cannot start a second flusher. The
      // start itself runs unlocked, since flush needs the same mutex; if it fails, the flag is
      // cleared and a later held-back line tries again.
      flusher_running_ = true;
      start = start_flusher_;
    }
  }
  print_counts(log, counts);
  if (start && !start()) {
    util::MutexLock lock(mu_);
    flusher_running_ = false;
  }
  return print;
}

bool ClientLines::flush(ztypes::LogSink& log) {
  const auto now = now_();
  std::vector<util::HeldBackCount> counts;
  bool pending = false;
  {
    util::MutexLock lock(mu_);
    util::end_line_windows(shares_, now, limits_, counts);
    pending = util::counts_pending(shares_);
    // Updated in the same locked step as the pending check, so a line held back just afterwards
    // sees that a new flusher is needed.
    flusher_running_ = pending;
  }
  print_counts(log, counts);
  return pending;
}

void ClientLines::set_flusher(StartFlusher start) {
  util::MutexLock lock(mu_);
  start_flusher_ = std::move(start);
}

void ClientLines::print_counts(ztypes::LogSink& log, const std::vector<util::HeldBackCount>& counts) const {
  for (const auto& c : counts) {
    if (c.host.empty())
      log.err(fmt::format(
          "⚠️ HTTP: {} ligne(s) de plus de l'ensemble des clients non affichée(s) en 60 s (au plus {} par minute)",
          c.count, limits_.total));
    else
      log.err(fmt::format("⚠️ HTTP: {} ligne(s) de plus sur {} non affichée(s) en 60 s", c.count,
                          ztypes::escape_peer_text(c.host)));
  }
}

}  // namespace zapi::http
