#pragma once
// The gas a transaction pays before any code runs, shared by the engine and
// the checks made before a wallet's transaction is taken.
#include <cstdint>
#include <span>

#include "zcore/chain_rules.hpp"

namespace zcore {

/// 21,000; for a creation 32,000 more and 2 per 32-byte word of init code;
/// 4 per zero and 16 per other data byte; 2,400 per access-list address and
/// 1,900 per storage key.
inline std::uint64_t intrinsic_gas(bool create, std::span<const std::uint8_t> data, std::uint64_t access_addresses,
                                   std::uint64_t access_keys) {
  std::uint64_t gas = kTxBaseGas;
  if (create) gas += kTxCreateGas + kInitCodeWordGas * ((data.size() + 31) / 32);
  for (const std::uint8_t b : data) gas += b == 0 ? kTxDataZeroGas : kTxDataNonZeroGas;
  return gas + kAccessListAddressGas * access_addresses + kAccessListStorageKeyGas * access_keys;
}

}  // namespace zcore
