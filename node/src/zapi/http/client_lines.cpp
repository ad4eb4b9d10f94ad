#include "zapi/http/client_lines.hpp"

#include <fmt/format.h>

namespace zapi::http {

ClientLines::ClientLines(ztypes::LogSink& log, util::LineLimits limits, Now now)
    : log_(log), limits_(limits), now_(now ? std::move(now) : Now(&std::chrono::steady_clock::now)) {}

ClientLines::Turn ClientLines::take(const std::string& address, ClientLineKind kind) {
  const auto now = now_();
  std::vector<util::HeldBackCount> counts;
  Turn turn;
  {
    util::MutexLock lock(mu_);
    turn.print = util::take_lines(shares_, address, static_cast<int>(kind), 1, now, limits_, counts);
    if (!turn.print && !flusher_running_) {
      flusher_running_ = true;
      turn.start_flusher = true;
    }
  }
  print_counts(counts);
  return turn;
}

bool ClientLines::flush() {
  const auto now = now_();
  std::vector<util::HeldBackCount> counts;
  bool pending = false;
  {
    util::MutexLock lock(mu_);
    util::end_line_windows(shares_, now, limits_, counts);
    pending = util::counts_pending(shares_);
    flusher_running_ = pending;
  }
  print_counts(counts);
  return pending;
}

void ClientLines::print_counts(const std::vector<util::HeldBackCount>& counts) {
  for (const auto& c : counts) {
    if (c.host.empty())
      log_.err(fmt::format(
          "⚠️ HTTP: {} ligne(s) de plus de l'ensemble des clients non affichée(s) en 60 s (au plus {} par minute)",
          c.count, limits_.total));
    else
      log_.err(fmt::format("⚠️ HTTP: {} ligne(s) de plus sur {} non affichée(s) en 60 s", c.count,
                           ztypes::escape_peer_text(c.host)));
  }
}

}  // namespace zapi::http
