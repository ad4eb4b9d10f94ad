#pragma once
// Chain settings shared by every node of the network. They are part of the
// genesis hash: changing one forks the chain. No secret key of these accounts
// exists anywhere.
#include <array>
#include <cstdint>
#include <string_view>

#include "zcore/chain_rules.hpp"
#include "ztypes/amount.hpp"

namespace zcore {

inline constexpr std::string_view kTreasuryAddress = "zPub0000000000000000000000000000000000000001";
inline constexpr std::string_view kVestingAddress = "zPub0000000000000000000000000000000000000002";
inline constexpr std::string_view kCreatorAddress = "zPub0000000000000000000000000000000000000003";
/// Written into the signature field of the node's own system transactions.
inline constexpr std::string_view kProtocolMarker = "ZANVO-NETWORK-CHAIN-SYSTEM-TX-MARKER1";

inline constexpr std::string_view kGenesisHash =
    "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";
inline constexpr std::string_view kGenesisTxId =
    "zTxf802505dea4a45c4051c7a6cda3a9cb9d8c8f035e215d9469f9cd67051f523b2";

/// The chain ids of the two networks.
inline constexpr std::uint64_t kMainnetChainId = 1383295057;
inline constexpr std::uint64_t kTestnetChainId = 1383295058;

/// Every coin there will ever be, all of it the treasury's at genesis.
inline constexpr std::uint64_t kTotalSupplyCoins = 1'000'000'000;
inline constexpr ztypes::Amount kTotalSupply = ztypes::Amount{kTotalSupplyCoins} * ztypes::kUnitsPerCoin;

/// The addresses allowed to mint the zWBTC token of the EVM side. A mint's
/// outcome is sealed in blocks, so every node must hold the same list: it is a
/// rule of the chain, not a node setting. Empty: nobody mints.
inline constexpr std::array<std::array<std::uint8_t, 20>, 0> kZwbtcMinters{};

static_assert(kProtocolMarker.size() == 37);

}  // namespace zcore
