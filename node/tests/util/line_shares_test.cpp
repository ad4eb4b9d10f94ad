// The shares that hold the lines outsiders cause, on a clock the test moves:
// a host's window ends once its minute is over, whether the host comes back,
// the table of windows reaches its bound, or the holder ends the minute; the
// lines a window left out are counted once, when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "util/line_shares.hpp"

namespace {

using namespace std::chrono_literals;
using util::HeldBackCount;

// The shares with their limits, the counts due so far and a clock the test moves.
struct Shares {
  util::LineLimits limits;
  util::LineShares shares;
  util::SteadyTime now{};
  std::vector<HeldBackCount> counts;
  void advance(std::chrono::seconds by) { now += by; }
  bool take(const std::string& host, int kind = 0) { return util::take_lines(shares, host, kind, 1, now, limits, counts); }
};

bool same(const std::vector<HeldBackCount>& got, const std::vector<HeldBackCount>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i].count != want[i].count || got[i].host != want[i].host) return false;
  return true;
}

std::string describe(const std::vector<HeldBackCount>& counts) {
  std::string out;
  for (const auto& c : counts) out += "{" + std::to_string(c.count) + ", \"" + c.host + "\"} ";
  return out;
}

// A host that used its share is held back for the rest of its minute; its
// next line after the minute opens a new window, which prints, and the count
// of the old one goes first.
TEST(LineShares, AHostsWindowEndsWithItsMinute) {
  Shares t{{2, 100}};
  const std::string host = "198.51.100.4";
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(t.take(host)) << i;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(t.take(host)) << i;
  // Another kind of line from the same host has its own share.
  EXPECT_TRUE(t.take(host, 1));
  t.advance(59s);
  EXPECT_FALSE(t.take(host)) << "still inside its minute";
  EXPECT_TRUE(t.counts.empty()) << describe(t.counts);
  EXPECT_TRUE(util::counts_pending(t.shares));

  t.advance(2s);
  EXPECT_TRUE(t.take(host));
  EXPECT_TRUE(same(t.counts, {{4, host}})) << describe(t.counts);
}

// Every minute brings hosts never seen before, each printing a line (as a
// flood from ever new addresses does), and no host comes back nor does the
// holder end the minutes: the windows whose minute is over still end, so the
// table stays within its bound, and the count of a host that was held back
// is said once, when its window ends.
TEST(LineShares, WindowsOfHostsThatNeverComeBackEndWhileTheTableGrows) {
  Shares t{{2, 5}};
  const std::string flooder = "203.0.113.9";
  for (int i = 0; i < 5; ++i) (void)t.take(flooder);
  ASSERT_TRUE(t.counts.empty());

  std::size_t largest = 0;
  for (int minute = 1; minute <= 40; ++minute) {
    t.advance(61s);
    for (int i = 0; i < 4; ++i) {
      const std::string host = "10.0." + std::to_string(minute) + "." + std::to_string(i);
      EXPECT_TRUE(t.take(host)) << host;
      largest = std::max(largest, t.shares.windows.size());
    }
  }
  EXPECT_LE(largest, 4 * t.limits.total) << "windows whose minute was over were kept";
  std::size_t flooder_counts = 0;
  for (const auto& c : t.counts) {
    if (c.host == flooder) {
      ++flooder_counts;
      EXPECT_EQ(c.count, 3u);
    } else {
      ADD_FAILURE() << "a count for a window that left nothing out: " << c.host << " " << c.count;
    }
  }
  EXPECT_EQ(flooder_counts, 1u) << describe(t.counts);

  // The holder ending the minute ends every window past it.
  t.advance(61s);
  t.counts.clear();
  util::end_line_windows(t.shares, t.now, t.limits, t.counts);
  EXPECT_TRUE(t.shares.windows.empty());
  EXPECT_FALSE(util::counts_pending(t.shares));
}

}  // namespace
