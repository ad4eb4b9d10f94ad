/*
 * Answers price questions over a history ordered from oldest to newest, and renders fixed-point
 * amounts as text. The free functions scan the span they are given and keep nothing, with
 * kGenesisPrice standing in for an empty history where a price is due. LowHighTracker gives the
 * same answer as oracle_low_high but remembers what it has scanned, so one tracker should follow
 * one history.
 */
#include "zcore/zoracle/oracle.hpp"

#include <algorithm>
#include <limits>

#include "ztypes/amount_codec.hpp"

namespace zoracle {

namespace {

std::string fixed_point_text(Amount value, Amount scale, int digits) {
  std::string fraction = ztypes::amount_to_text(value % scale);
  // The scale must be 10^digits: the remainder then has at most that many digits and the padding
  // count cannot wrap. A price of 100 leaves "100", padded to "00000100", which gives
  // "0.00000100".
  fraction.insert(0, static_cast<std::size_t>(digits) - fraction.size(), '0');
  return ztypes::amount_to_text(value / scale) + "." + fraction;
}

}  // namespace

Amount oracle_spot(History history) { return history.empty() ? kGenesisPrice : history.back().price; }

Amount oracle_twap(History history, std::uint64_t window) {
  if (history.empty()) return kGenesisPrice;
  // Always between 1 and the history's size, so the division below is defined and the start index
  // cannot go below 0.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(history.size(), std::max<std::uint64_t>(window, 1)));
  Amount sum = 0;
  for (std::size_t i = history.size() - count; i < history.size(); ++i) sum += history[i].price;
  return sum / count;
}

std::pair<Amount, Amount> oracle_low_high(History history) {
  if (history.empty()) return {kGenesisPrice, kGenesisPrice};
  Amount low = history.front().price;
  Amount high = low;
  for (const auto& point : history) {
    low = std::min(low, point.price);
    high = std::max(high, point.price);
  }
  return {low, high};
}

std::optional<std::int64_t> oracle_change_bps(History history, std::uint64_t window) {
  const std::size_t n = history.size();
  if (n < 2 || window == 0) return std::nullopt;
  // With 10 points and a window of 4 the base is point 6.
  const std::size_t base_index = n >= window ? static_cast<std::size_t>(n - window) : 0;
  const Amount base = history[base_index].price;
  if (base == 0) return std::nullopt;
  // Prices above 2^127 do not occur (euro reserve / coin reserve); the signed
  // view follows the rule as written.
  const __int128 delta = static_cast<__int128>(history[n - 1].price) - static_cast<__int128>(base);
  const __int128 signed_base = static_cast<__int128>(base);
  // The largest change that can be multiplied by 10,000 in 128 signed bits. Smaller ones are
  // multiplied first to keep the fraction: from 300 to 99 is -201, which gives -6700, where
  // dividing first would give 0.
  constexpr __int128 kMaxBeforeScale = (~static_cast<unsigned __int128>(0) >> 1) / 10'000;
  __int128 ratio;
  if (delta > kMaxBeforeScale || delta < -kMaxBeforeScale)
    ratio = delta / signed_base * 10'000;  // keeps the sign and magnitude without overflow
  else
    ratio = delta * 10'000 / signed_base;
  if (ratio > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ratio < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ratio);
}

std::string price_eur_text(Amount price) { return fixed_point_text(price, 100'000'000, 8) + " EUR/ZANVO"; }

std::string euro_amount_text(Amount value) { return fixed_point_text(value, 100'000'000, 8) + " EUR"; }

std::string exact_coin_text(Amount units) { return fixed_point_text(units, ztypes::kUnitsPerCoin, 18); }

std::pair<Amount, Amount> LowHighTracker::update(History history) {
  if (history.empty()) return {kGenesisPrice, kGenesisPrice};
  const std::size_t settled_end = history.size() - 1;
  // A shorter history, or a changed point at either end of the scanned range, means the remembered
  // bounds may cover points that are gone.
  if (settled_ > settled_end || (settled_ > 0 && (!(history.front() == front_) ||
                                                  !(history[settled_ - 1] == last_settled_))))
    settled_ = 0;
  for (; settled_ < settled_end; ++settled_) {
    const Amount price = history[settled_].price;
    if (settled_ == 0) {
      low_ = high_ = price;
      front_ = history.front();
    } else {
      low_ = std::min(low_, price);
      high_ = std::max(high_, price);
    }
    last_settled_ = history[settled_];
  }
  // The newest point may still be rewritten, so it is merged into the answer but not into the
  // stored bounds. For 5, 3, 9 the tracker keeps (3, 5) and returns (3, 9); if 9 becomes 4, the
  // next call returns (3, 5).
  const Amount newest = history.back().price;
  if (settled_ == 0) return {newest, newest};
  return {std::min(low_, newest), std::max(high_, newest)};
}

}  // namespace zoracle
