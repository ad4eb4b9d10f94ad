#pragma once
// The lines outsiders cause, held a minute at a time: a share per host and
// kind of line, and a total across every host, so that a flood from any
// number of hosts prints at most the total a minute. What is left out is
// counted, and the counts are due once their minute is over. A plain record
// and free functions: the holder keeps it behind its own lock, makes the
// count lines' texts and prints them with that lock let go.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::minutes kLineMinute{1};

/// Lines about one host and kind within a window: the first few are printed.
struct LineWindow {
  SteadyTime start{};
  std::size_t printed = 0;
  std::size_t unprinted = 0;
  std::string host;  // as the count line names it
};

/// A window per host and kind (only for those that printed a line, so never
/// more than the total's worth a minute), and the total across every host.
struct LineShares {
  std::unordered_map<std::string, LineWindow> windows;
  SteadyTime total_start{};
  bool total_open = false;
  std::size_t total_printed = 0;
  /// Left out by the total, and the counts of hosts that the total left out.
  std::size_t total_unprinted = 0;
};

struct LineLimits {
  std::size_t share = 10;   // lines a host may cause per minute and kind
  std::size_t total = 100;  // lines every host together may cause per minute, counts included
};

/// A count line due: of one host's window (`host` set), or of the total.
struct HeldBackCount {
  std::size_t count = 0;
  std::string host;  // empty: the total's count
};

/// Whether `lines` lines that go together, caused by `host` (empty: a cause
/// with no host, held to the total alone), may be printed now. They go while
/// the host's share for `kind` and the total have room for a line, and use as
/// much of them as they are lines; left out, they are counted. A host's count
/// is due when its next window opens, the total's once its minute is over;
/// a count is a line of the total too, and one the total has no room for
/// joins the total's own count. Counts due are appended to `counts`, in the
/// order they are to be printed.
bool take_lines(LineShares& shares, const std::string& host, int kind, std::size_t lines, SteadyTime now,
                const LineLimits& limits, std::vector<HeldBackCount>& counts);

/// Ends the total's minute and the host windows whose minute is over,
/// appending their counts to `counts`.
void end_line_windows(LineShares& shares, SteadyTime now, const LineLimits& limits,
                      std::vector<HeldBackCount>& counts);

/// Whether a count is still to come: a line left out in a window, or by the
/// total, whose minute has not been ended yet.
bool counts_pending(const LineShares& shares);

}  // namespace util
