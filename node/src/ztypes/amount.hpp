#pragma once
// Amounts: unsigned 128-bit counts of base units (10^18 per coin).
#include <cstdint>

namespace ztypes {

using Amount = unsigned __int128;

inline constexpr Amount kUnitsPerCoin = 1'000'000'000'000'000'000ULL;
inline constexpr Amount kAmountMax = ~Amount{0};

}  // namespace ztypes
