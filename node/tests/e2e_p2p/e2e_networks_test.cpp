// The two networks share one genesis block: a primary whose TCP seed is a
// node of the other network, as real processes on loopback. Each side drops
// the other as soon as it names its network, says so once however often the
// seed is dialled again, and both go on making their own chains.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;

const std::string kSeedSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kSeededSecret = "7c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362377";

struct Validator {
  std::string secret;
  std::string address = ztest::signer("address " + secret);
};

/// A primary of `network` on its own P2P port, naming `seed` when given.
NodeOptions primary_options(const std::filesystem::path& dir, const Validator& validator, const std::string& network,
                            std::uint16_t p2p_port, const std::string& seed = "") {
  NodeOptions options = ztest::validator_node_options(dir, validator.address, validator.secret,
                                                      {.p2p_port = p2p_port, .seed_node = seed});
  options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "600000"}, {"NETWORK", network}};
  return options;
}

void mine(const NodeProcess& node, const Validator& validator) {
  const json mined = call(node, "mine_block", ztest::signed_mine_block(validator.address, validator.secret));
  EXPECT_EQ(mined["result"]["status"], "mined") << mined.dump();
}

/// The hashes of a node's blocks after the genesis, lowest first.
std::vector<std::string> block_hashes(const NodeProcess& node) {
  std::vector<std::string> hashes;
  for (std::uint64_t height = 1; height <= tip_of(node).height; ++height)
    hashes.push_back(call(node, "get_block", fmt::format(R"({{"height":{}}})", height))["result"]["hash"]);
  return hashes;
}

bool holds(const NodeProcess& node, const std::string& hash) {
  return call(node, "get_block_by_hash", json{{"hash", hash}}.dump()).contains("result");
}

std::size_t stdout_lines_with(const NodeProcess& node, std::string_view part) {
  std::size_t count = 0;
  for (const auto& line : node.stdout_lines()) count += line.find(part) != std::string::npos;
  return count;
}

TEST(NodesOfTwoNetworks, NeitherTakesABlockOfTheOthersChainOverTcp) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  struct Case {
    const char* name;
    const char* seed_network;
    const char* seeded_network;
  };
  const Case cases[] = {
      {"a main-network primary whose seed is a testnet primary", "testnet", "mainnet"},
      {"a testnet node whose seed is a main-network primary", "mainnet", "testnet"},
  };
  const Validator seed_validator{kSeedSecret}, seeded_validator{kSeededSecret};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir dir;
    const std::uint16_t seed_port = ztest::free_port();
    NodeProcess seed(primary_options(dir.path() / "seed", seed_validator, c.seed_network, seed_port));
    ASSERT_TRUE(seed.wait_for_health()) << seed.stderr_text();
    ASSERT_TRUE(seed.wait_for_stdout(fmt::format("🔌 P2P listener on :{}", seed_port)));
    // Ahead of the newcomer: a node of one network would ask for this block.
    mine(seed, seed_validator);
    mine(seed, seed_validator);

    const std::string seed_address = fmt::format("127.0.0.1:{}", seed_port);
    NodeProcess seeded(
        primary_options(dir.path() / "seeded", seeded_validator, c.seeded_network, ztest::free_port(), seed_address));
    ASSERT_TRUE(seeded.wait_for_health()) << seeded.stderr_text();
    EXPECT_TRUE(seeded.wait_for_stdout("⚠️ P2P: peer " + seed_address + " d'un autre réseau")) << seeded.stdout_text();
    EXPECT_TRUE(seed.wait_for_stdout("⚠️ P2P: peer 127.0.0.1:")) << seed.stdout_text();
    // The seed is dialled again, and dropped again, twice.
    EXPECT_TRUE(eventually([&] { return stdout_lines_with(seeded, "🔗 TCP P2P: reconnecté à " + seed_address) >= 2; },
                           60s))
        << seeded.stdout_text() << seeded.stderr_text();

    // Each goes on making its own blocks.
    mine(seeded, seeded_validator);
    mine(seed, seed_validator);
    mine(seeded, seeded_validator);
    const auto seed_blocks = block_hashes(seed);
    const auto seeded_blocks = block_hashes(seeded);
    EXPECT_EQ(seed_blocks.size(), 3u);
    EXPECT_EQ(seeded_blocks.size(), 2u);
    for (const auto& hash : seed_blocks) EXPECT_FALSE(holds(seeded, hash)) << hash;
    for (const auto& hash : seeded_blocks) EXPECT_FALSE(holds(seed, hash)) << hash;
    EXPECT_EQ(balance(seeded, seed_validator.address), "0") << "the other network's validator has nothing here";

    // Each names the other once.
    EXPECT_EQ(stdout_lines_with(seeded, "d'un autre réseau"), 1u) << seeded.stdout_text();
    EXPECT_EQ(stdout_lines_with(seed, "d'un autre réseau"), 1u) << seed.stdout_text();
  }
}

}  // namespace
