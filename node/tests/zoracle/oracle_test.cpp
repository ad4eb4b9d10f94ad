// The oracle's computations over small histories.
#include <gtest/gtest.h>

#include <vector>

#include "zcore/zoracle/oracle.hpp"

namespace zoracle {
namespace {

std::vector<zchain::PricePoint> prices(std::initializer_list<Amount> list) {
  std::vector<zchain::PricePoint> out;
  std::uint64_t block = 0;
  for (Amount p : list) out.push_back(zchain::PricePoint{p, 0, 0, 0, block++, 0});
  return out;
}

std::vector<zchain::PricePoint> ramp(std::size_t count) {
  std::vector<zchain::PricePoint> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(zchain::PricePoint{Amount{1000 + i}, 0, 0, 0, i, 0});
  return out;
}

TEST(OracleTwap, MeanOfNewestPointsRoundedDown) {
  struct Case {
    std::vector<zchain::PricePoint> history;
    std::uint64_t window;
    Amount expected;
  };
  const Case cases[] = {
      {{}, 100, 100},                    // empty history: the genesis price
      {prices({100}), 100, 100},         // the seed alone
      {prices({100, 150}), 100, 125},    // window longer than the history
      {prices({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 3, 9},
      {prices({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 1000, 5},  // 55 / 10 rounded down
      {prices({7, 8}), 0, 8},            // a window of 0 counts as 1
      {ramp(150), 100, 1099},            // points 50..149: (1050 + 1149) / 2 rounded down
  };
  for (const auto& c : cases) EXPECT_EQ(oracle_twap(History(c.history), c.window), c.expected) << c.window;
}

TEST(OracleTwap, SumWiderThan64Bits) {
  const Amount big = Amount{1} << 100;
  auto h = prices({big, big, big});
  EXPECT_TRUE(oracle_twap(History(h), 3) == big);
}

TEST(OracleChange, BasisPointsAgainstTheWindowBase) {
  struct Case {
    std::vector<zchain::PricePoint> history;
    std::uint64_t window;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {prices({100, 150}), 100, 5000},
      {prices({200, 150}), 100, -2500},
      {prices({3, 4}), 100, 3333},        // truncated toward zero
      {prices({3, 2}), 100, -3333},       // truncated toward zero, not floored
      {prices({100}), 100, std::nullopt},  // fewer than two points
      {prices({100, 150}), 0, std::nullopt},
      {prices({0, 150}), 100, std::nullopt},  // base price 0
      {prices({100, 1, 2, 200}), 2, 990000},  // base is point n - window = 2 (price 2)
      {prices({100, 1, 2, 200}), 4, 10000},   // n == window: the oldest point
      {ramp(150), 100, (1149 - 1050) * 10000 / 1050},
      {prices({1, Amount{1} << 120}), 100, INT64_MAX},  // saturates instead of wrapping
  };
  for (const auto& c : cases) EXPECT_EQ(oracle_change_bps(History(c.history), c.window), c.expected) << c.window;
}

TEST(OracleLowHigh, WholeHistoryAndEmpty) {
  auto h = prices({5, 3, 9, 4});
  EXPECT_EQ(oracle_low_high(History(h)), (std::pair<Amount, Amount>{3, 9}));
  EXPECT_EQ(oracle_low_high(History()), (std::pair<Amount, Amount>{100, 100}));
  EXPECT_EQ(oracle_spot(History()), Amount{100});
  EXPECT_EQ(oracle_spot(History(h)), Amount{4});
}

TEST(OracleTexts, FixedDecimals) {
  EXPECT_EQ(price_eur_text(100), "0.00000100 EUR/ZANVO");
  EXPECT_EQ(price_eur_text(123456789), "1.23456789 EUR/ZANVO");
  EXPECT_EQ(price_eur_text(0), "0.00000000 EUR/ZANVO");
  EXPECT_EQ(euro_amount_text(100'000'000'000), "1000.00000000 EUR");
  EXPECT_EQ(exact_coin_text(ztypes::kUnitsPerCoin), "1.000000000000000000");
  EXPECT_EQ(exact_coin_text(0), "0.000000000000000000");
  EXPECT_EQ(exact_coin_text(ztypes::kAmountMax), "340282366920938463463.374607431768211455");
}

// The tracker must agree with a full scan whatever happens to the history:
// growth, the newest point rewritten (also lower than every other), the front
// trimmed (taking the old low with it), and another history altogether.
TEST(OracleLowHigh, TrackerAgreesWithFullScan) {
  LowHighTracker tracker;
  auto h = prices({50, 60});
  auto check = [&](const char* step) {
    EXPECT_EQ(tracker.update(History(h)), oracle_low_high(History(h))) << step;
  };
  check("start");
  h.push_back({70, 0, 0, 0, 2, 0});
  check("grown");
  h.back().price = 10;
  check("newest rewritten lower");
  h.back().price = 65;
  check("newest rewritten back");
  h.push_back({55, 0, 0, 0, 3, 0});
  check("grown again");
  h.erase(h.begin());  // the low (50) leaves with the front
  check("front trimmed");
  auto other = prices({50, 900, 1});
  EXPECT_EQ(tracker.update(History(other)), (std::pair<Amount, Amount>{1, 900}));
  h = prices({50, 60, 70, 80});  // same front as the first history, other points
  h[1].price = 5;
  check("another history with the same front");
  EXPECT_EQ(tracker.update(History()), (std::pair<Amount, Amount>{100, 100}));
}

}  // namespace
}  // namespace zoracle
