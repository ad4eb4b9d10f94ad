#pragma once
// The EVM side's settings from the environment. Unset leaves the zWBTC mint
// refused for every caller.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct ZwbtcMintersRead {
  std::vector<std::array<std::uint8_t, 20>> minters;
  std::vector<std::string> problems;  // entries refused and left out
};

/// A comma-separated list of addresses, each "0x" or "zPub" followed by 40
/// hexadecimal digits in any letter case; blank entries are skipped.
ZwbtcMintersRead parse_zwbtc_minters(std::string_view text);

/// ZWBTC_MINTERS read by parse_zwbtc_minters (nothing when unset).
ZwbtcMintersRead zwbtc_minters_from_environment();

}  // namespace config
