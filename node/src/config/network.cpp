/*
 * Maps the two network names to the enum and back to capitalised text, which the parser itself
 * does not accept.
 */
#include "config/network.hpp"

namespace config {

std::optional<NetworkKind> parse_network_text(std::string_view text) {
  if (text == "mainnet") return NetworkKind::Mainnet;
  if (text == "testnet") return NetworkKind::Testnet;
  return std::nullopt;
}

std::string_view display_text(NetworkKind kind) {
  return kind == NetworkKind::Testnet ? "Testnet" : "Mainnet";
}

}  // namespace config
