#include "config/network.hpp"

#include <atomic>
#include <mutex>

#include "config/env.hpp"

namespace config {

namespace {
// 0 = not chosen, 1 = Mainnet, 2 = Testnet.
std::atomic<int> g_chosen{0};
}  // namespace

std::optional<NetworkKind> parse_network_text(std::string_view text) {
  if (text == "mainnet") return NetworkKind::Mainnet;
  if (text == "testnet") return NetworkKind::Testnet;
  return std::nullopt;
}

std::string_view display_text(NetworkKind kind) {
  return kind == NetworkKind::Testnet ? "Testnet" : "Mainnet";
}

bool set_network_kind(NetworkKind kind) {
  int expected = 0;
  return g_chosen.compare_exchange_strong(expected, kind == NetworkKind::Testnet ? 2 : 1);
}

std::optional<NetworkKind> chosen_network() {
  int v = g_chosen.load();
  if (v == 0) return std::nullopt;
  return v == 2 ? NetworkKind::Testnet : NetworkKind::Mainnet;
}

std::uint64_t chain_id() {
  if (auto kind = chosen_network()) return chain_id_of(*kind);
  static const std::uint64_t from_env = [] {
    auto text = env_text("NETWORK");
    return text && *text == "testnet" ? kTestnetChainId : kMainnetChainId;
  }();
  return from_env;
}

}  // namespace config
