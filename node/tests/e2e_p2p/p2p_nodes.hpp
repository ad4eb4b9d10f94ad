#pragma once
// Nodes for the peer-network end-to-end tests: a producer whose node key the
// test uses, and followers on a configuration file naming their seed.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace p2p_test {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using namespace std::chrono_literals;
using ztest::eventually;

// A node that is down or busy is part of these tests: no expectation per call.
inline constexpr auto& call = ztest::rpc_try;
inline constexpr auto& balance = ztest::account_balance;

struct Tip {
  std::uint64_t height = 0;
  std::string hash;
  std::string state_root;
  bool operator==(const Tip&) const = default;
};
inline Tip tip_of(const NodeProcess& node) {
  json latest = call(node, "get_latest_block", "[]");
  if (!latest.contains("result")) return {};
  return {latest["result"]["height"], latest["result"]["hash"], latest["result"]["state_root"]};
}
/// A producing node on its defaults; the test spends its rewards with its node key.
struct Producer {
  NodeProcess node{NodeOptions{.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "100"}}}};
  std::string secret;
  std::uint64_t nonce = 0;

  Producer() {
    EXPECT_TRUE(node.wait_for_health()) << node.stderr_text();
    EXPECT_TRUE(node.wait_for_stdout("📦 Bloc initial produit au démarrage", 60s)) << node.stdout_text();
    // Peers are told of it once a sync covers it, which may come just after the line.
    EXPECT_TRUE(eventually([&] { return tip_of(node).height >= 1; }, 60s)) << node.stdout_text();
    EXPECT_TRUE(node.wait_for_stdout(fmt::format("🔌 P2P listener on :{}", node.p2p_port())));
    std::string key = ztest::read_file(node.data_dir() / "node_key");
    const auto second = key.find(':', key.find(':') + 1);
    secret = key.substr(second + 1 + 4, 64);
  }
  std::string seed() const { return fmt::format("127.0.0.1:{}", node.p2p_port()); }
  json transfer(const std::string& receiver, const std::string& amount) {
    return call(node, "submit_transaction",
                ztest::signer(fmt::format("transfer {} {} {} 1000 {}", secret, receiver, amount, ++nonce)));
  }
};

/// A follower: a configuration file naming one seed, no validator.
struct FollowerFiles {
  ztest::TempDir dir;
  std::uint16_t p2p_port = ztest::free_port();
  std::filesystem::path config = dir.path() / "node.toml";

  explicit FollowerFiles(const std::string& seed, std::uint16_t port = ztest::free_port()) : p2p_port(port) {
    std::ofstream out(config);
    out << "network = \"Mainnet\"\ngenesis_block = \"mainnet_genesis_hash\"\n"
        << "seed_nodes = [" << (seed.empty() ? "" : "\"" + seed + "\"") << "]\n"
        << "p2p_port = " << p2p_port << "\napi_port = 1\nconsensus = \"ZSSP\"\nmin_stake = 1000\n"
        << "block_time = 86400\ndata_dir = \"" << (dir.path() / "data").string() << "\"\nevm_enabled = true\n";
  }
  std::unique_ptr<NodeProcess> start(std::map<std::string, std::string> env = {},
                                     std::vector<std::string> extra_args = {}) const {
    std::vector<std::string> args = {"--config", config.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto node = std::make_unique<NodeProcess>(NodeOptions{.args = std::move(args), .env = std::move(env)});
    EXPECT_TRUE(node->wait_for_health()) << node->stderr_text();
    return node;
  }
  std::string seed() const { return fmt::format("127.0.0.1:{}", p2p_port); }
};

/// The address of a secret key given in hex.
inline std::string address_of(const std::string& secret_hex) {
  ztypes::SecretKey32 key{};
  const auto bytes = ztypes::hex_decode(secret_hex).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return ztypes::native_address_text(ztypes::public_key_to_address(ztypes::key_pair_from_secret(key).value().public_key));
}

/// A signature of `text` by a secret key given in hex, made here: many of
/// them would take a signing process each.
inline std::string sign_here(const std::string& secret_hex, std::span<const std::uint8_t> bytes, std::uint64_t salt) {
  ztypes::SecretKey32 key{};
  const auto secret = ztypes::hex_decode(secret_hex).value();
  std::copy(secret.begin(), secret.end(), key.begin());
  std::array<std::uint8_t, 32> entropy{};
  for (int b = 0; b < 8; ++b) entropy[b] = static_cast<std::uint8_t>(salt >> (8 * b));
  return ztypes::sign_message(bytes, key, entropy).value();
}

/// The params of submit_transaction: `units` from the key's address to `receiver`.
inline std::string signed_transfer(const std::string& secret_hex, const std::string& receiver, ztypes::Amount units,
                                   std::uint64_t nonce) {
  ztx::ZTx tx{address_of(secret_hex), receiver, units, 1000, nonce, "", {}};
  tx.signature = sign_here(secret_hex, ztx::signing_bytes(tx), nonce);
  std::string text;
  ztx::tx_to_json(tx, text);
  return text;
}

}  // namespace p2p_test
