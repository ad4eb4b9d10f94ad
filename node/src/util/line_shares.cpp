#include "util/line_shares.hpp"

#include <algorithm>

namespace util {

namespace {

// Opens the total's next minute once this one is over, its count going first.
void roll_total(LineShares& t, SteadyTime now, std::vector<HeldBackCount>& counts) {
  if (t.total_open && now - t.total_start < kLineMinute) return;
  if (t.total_unprinted > 0) counts.push_back({t.total_unprinted, {}});
  t.total_start = now;
  t.total_open = true;
  t.total_printed = 0;
  t.total_unprinted = 0;
}

// A host's count is a line like any other for the total: past it, the count
// joins the total's own.
void report_host_count(LineShares& t, const LineWindow& w, std::size_t total, std::vector<HeldBackCount>& counts) {
  if (w.unprinted == 0) return;
  if (t.total_printed < total) {
    ++t.total_printed;
    counts.push_back({w.unprinted, w.host});
  } else {
    t.total_unprinted += w.unprinted;
  }
}

// Ends the host windows whose minute is over, with their counts.
void end_windows(LineShares& t, SteadyTime now, std::size_t total, std::vector<HeldBackCount>& counts) {
  for (auto it = t.windows.begin(); it != t.windows.end();) {
    if (now - it->second.start < kLineMinute) {
      ++it;
      continue;
    }
    report_host_count(t, it->second, total, counts);
    it = t.windows.erase(it);
  }
}

}  // namespace

bool take_lines(LineShares& t, const std::string& host, int kind, std::size_t lines, SteadyTime now,
                const LineLimits& limits, std::vector<HeldBackCount>& counts) {
  const std::size_t total = limits.total;
  roll_total(t, now, counts);
  const std::string key = host + '\0' + std::to_string(kind);
  auto it = host.empty() ? t.windows.end() : t.windows.find(key);
  if (it != t.windows.end() && now - it->second.start >= kLineMinute) {
    report_host_count(t, it->second, total, counts);
    t.windows.erase(it);
    it = t.windows.end();
  }
  if (it != t.windows.end() && it->second.printed >= limits.share) {
    it->second.unprinted += lines;
    return false;
  }
  if (t.total_printed >= total) {
    t.total_unprinted += lines;
    return false;
  }
  if (!host.empty() && it == t.windows.end()) {
    // A window is made only for a line printed, so no more are made a
    // minute than the total; those whose minute is over go now and then.
    if (t.windows.size() >= 4 * total) end_windows(t, now, total, counts);
    it = t.windows.emplace(key, LineWindow{now, 0, 0, host}).first;
  }
  if (it != t.windows.end()) it->second.printed += lines;
  t.total_printed += lines;
  return true;
}

void end_line_windows(LineShares& t, SteadyTime now, const LineLimits& limits, std::vector<HeldBackCount>& counts) {
  roll_total(t, now, counts);
  end_windows(t, now, limits.total, counts);
}

bool counts_pending(const LineShares& t) {
  return t.total_unprinted > 0 ||
         std::any_of(t.windows.begin(), t.windows.end(), [](const auto& w) { return w.second.unprinted > 0; });
}

}  // namespace util
