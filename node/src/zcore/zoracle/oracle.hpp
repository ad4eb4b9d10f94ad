#pragma once
// The native price oracle: spot, mean of the newest points, low and high,
// change in basis points, and the text forms of prices and euro amounts.
// Pure functions over the price history; callers hold the chain lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zcore/zchain/blockchain.hpp"

namespace zoracle {

using ztypes::Amount;
using History = std::span<const zchain::PricePoint>;

/// The price of the chain's seed point, answered for an empty history.
inline constexpr Amount kGenesisPrice = 100;

/// The newest point's price; 100 for an empty history.
Amount oracle_spot(History history);
/// Floor of the mean of the newest min(n, window) prices; 100 for an empty
/// history. A window of 0 counts as 1, so no caller divides by zero.
Amount oracle_twap(History history, std::uint64_t window);
/// (lowest, highest) price over every point; (100, 100) for an empty history.
std::pair<Amount, Amount> oracle_low_high(History history);
/// Change of the newest price against point n - window (0 when the history is
/// shorter), in basis points truncated toward zero and saturated to 64 bits.
/// None when n < 2, window is 0 or the base price is 0.
std::optional<std::int64_t> oracle_change_bps(History history, std::uint64_t window);

/// "{p / 10^8}.{8 digits} EUR/ZANVO".
std::string price_eur_text(Amount price);
/// "{v / 10^8}.{8 digits} EUR".
std::string euro_amount_text(Amount value);
/// "{v / 10^18}.{18 digits}" with every fraction digit kept.
std::string exact_coin_text(Amount units);

/// oracle_low_high of a history that only grows at its end, whose newest point
/// may be rewritten and whose oldest points may be trimmed: extends over the
/// points added since the last call instead of rescanning them. A history
/// whose first or last scanned point differs from the remembered one (trimmed,
/// or another chain) is scanned afresh.
class LowHighTracker {
 public:
  std::pair<Amount, Amount> update(History history);

 private:
  zchain::PricePoint front_;
  zchain::PricePoint last_settled_;
  std::size_t settled_ = 0;  // points [0, settled_) scanned; never the newest
  Amount low_ = 0;
  Amount high_ = 0;
};

}  // namespace zoracle
