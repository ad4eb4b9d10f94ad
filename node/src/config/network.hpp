#pragma once
// The network the node runs, chosen at start-up, and the chain id that
// follows from it (the node context carries the choice from there).
#include <cstdint>
#include <optional>
#include <string_view>

#include "zcore/chain_settings.hpp"

namespace config {

enum class NetworkKind { Mainnet, Testnet };

inline constexpr std::uint64_t kMainnetChainId = zcore::kMainnetChainId;
inline constexpr std::uint64_t kTestnetChainId = zcore::kTestnetChainId;

/// "mainnet" or "testnet" exactly (case-sensitive, nothing trimmed).
std::optional<NetworkKind> parse_network_text(std::string_view text);

/// "Mainnet" or "Testnet".
std::string_view display_text(NetworkKind kind);

/// The chain id of a network.
constexpr std::uint64_t chain_id_of(NetworkKind kind) {
  return kind == NetworkKind::Testnet ? kTestnetChainId : kMainnetChainId;
}

}  // namespace config
