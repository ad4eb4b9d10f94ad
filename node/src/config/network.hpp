#pragma once
// The network the node runs, chosen once at start-up, and the chain id that
// follows from it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

enum class NetworkKind { Mainnet, Testnet };

inline constexpr std::uint64_t kMainnetChainId = 1383295057;
inline constexpr std::uint64_t kTestnetChainId = 1383295058;

/// "mainnet" or "testnet" exactly (case-sensitive, nothing trimmed).
std::optional<NetworkKind> parse_network_text(std::string_view text);

/// "Mainnet" or "Testnet".
std::string_view display_text(NetworkKind kind);

/// Sets the process-wide network once, at start-up, before anything reads the
/// chain id. Later calls are ignored; returns whether this call set it.
bool set_network_kind(NetworkKind kind);

/// The network chosen at start-up, when it has been set.
std::optional<NetworkKind> chosen_network();

/// The process-wide chain id: the one of the network chosen at start-up. When
/// none was chosen (unit tests, tools), it follows NETWORK ("testnet" exactly
/// gives the test id), read once.
std::uint64_t chain_id();

/// The chain id of a network.
constexpr std::uint64_t chain_id_of(NetworkKind kind) {
  return kind == NetworkKind::Testnet ? kTestnetChainId : kMainnetChainId;
}

}  // namespace config
