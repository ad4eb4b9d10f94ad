// The shares that hold the lines outsiders cause, on a clock the test moves:
// a host's window ends once its minute is over, whether the host comes back,
// the table of windows reaches its bound, or the holder ends the minute; the
// lines a window left out are counted once, when it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/line_shares.hpp"

namespace {

using namespace std::chrono_literals;
using util::HeldBackCount;

struct FakeClock {
  util::SteadyTime now{};
  void advance(std::chrono::seconds by) { now += by; }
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
  const util::LineLimits limits{2, 100};
  util::LineShares shares;
  FakeClock clock;
  std::vector<HeldBackCount> counts;
  const std::string host = "198.51.100.4";
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(util::take_lines(shares, host, 0, 1, clock.now, limits, counts)) << i;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(util::take_lines(shares, host, 0, 1, clock.now, limits, counts)) << i;
  // Another kind of line from the same host has its own share.
  EXPECT_TRUE(util::take_lines(shares, host, 1, 1, clock.now, limits, counts));
  clock.advance(59s);
  EXPECT_FALSE(util::take_lines(shares, host, 0, 1, clock.now, limits, counts)) << "still inside its minute";
  EXPECT_TRUE(counts.empty()) << describe(counts);
  EXPECT_TRUE(util::counts_pending(shares));

  clock.advance(2s);
  EXPECT_TRUE(util::take_lines(shares, host, 0, 1, clock.now, limits, counts));
  EXPECT_TRUE(same(counts, {{4, host}})) << describe(counts);
}

// Every minute brings hosts never seen before, each printing a line (as a
// flood from ever new addresses does), and no host comes back nor does the
// holder end the minutes: the windows whose minute is over still end, so the
// table stays within its bound, and the count of a host that was held back
// is said once, when its window ends.
TEST(LineShares, WindowsOfHostsThatNeverComeBackEndWhileTheTableGrows) {
  const util::LineLimits limits{2, 5};
  util::LineShares shares;
  FakeClock clock;
  std::vector<HeldBackCount> counts;
  const std::string flooder = "203.0.113.9";
  for (int i = 0; i < 5; ++i) (void)util::take_lines(shares, flooder, 0, 1, clock.now, limits, counts);
  ASSERT_TRUE(counts.empty());

  std::size_t largest = 0;
  for (int minute = 1; minute <= 40; ++minute) {
    clock.advance(61s);
    for (int i = 0; i < 4; ++i) {
      const std::string host = "10.0." + std::to_string(minute) + "." + std::to_string(i);
      EXPECT_TRUE(util::take_lines(shares, host, 0, 1, clock.now, limits, counts)) << host;
      largest = std::max(largest, shares.windows.size());
    }
  }
  EXPECT_LE(largest, 4 * limits.total) << "windows whose minute was over were kept";
  std::size_t flooder_counts = 0;
  for (const auto& c : counts) {
    if (c.host == flooder) {
      ++flooder_counts;
      EXPECT_EQ(c.count, 3u);
    } else {
      ADD_FAILURE() << "a count for a window that left nothing out: " << c.host << " " << c.count;
    }
  }
  EXPECT_EQ(flooder_counts, 1u) << describe(counts);

  // The holder ending the minute ends every window past it.
  clock.advance(61s);
  counts.clear();
  util::end_line_windows(shares, clock.now, limits, counts);
  EXPECT_TRUE(shares.windows.empty());
  EXPECT_FALSE(util::counts_pending(shares));
}

}  // namespace
