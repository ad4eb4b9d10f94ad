// Every block this node makes reaches a connected peer the same way, in the
// order the chain made them: the initial block of a fresh chain, a block
// made on request (mine_block) and the block producer's own; and a burst of a
// thousand transfers reaches two peers whole, over the peer connection alone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// The indexes of the "📡 Bloc #i propagé à n peer(s) TCP" lines, in order.
std::vector<std::uint64_t> announced_indexes(const NodeProcess& node) {
  std::vector<std::uint64_t> indexes;
  for (const auto& line : node.stdout_lines()) {
    const auto at = line.find("📡 Bloc #");
    if (at == std::string::npos || line.find(" propagé à ") == std::string::npos) continue;
    indexes.push_back(std::stoull(line.substr(at + std::string("📡 Bloc #").size())));
  }
  return indexes;
}

TEST(PeerNetwork, BlocksMadeOnRequestAndByProductionReachAConnectedPeerInOrder) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  const std::string validator = ztest::signer("address " + kSecret);
  ASSERT_EQ(validator.size(), 44u) << validator;
  ztest::TempDir dir;
  // A heartbeat block at every tick of the producer, once the first one is due.
  // The configuration file names the peer port (the harness's own is unused).
  // The initial block waits for the file that lets it go, so the peer is
  // connected before the producer's first block, however fast either starts.
  const std::uint16_t p2p_port = ztest::free_port();
  const std::filesystem::path initial_block = dir.path() / "initial-block";
  auto options =
      ztest::validator_node_options(dir.path(), validator, kSecret, {.p2p_port = p2p_port, .block_time = 1});
  options.env["ZANVO_TEST_INITIAL_WAIT_MS"] = "0";
  options.env["ZANVO_TEST_INITIAL_BLOCK_FILE"] = initial_block.string();
  NodeProcess producer(options);
  ASSERT_TRUE(producer.wait_for_health()) << producer.stderr_text();
  ASSERT_TRUE(producer.wait_for_stdout(fmt::format("🔌 P2P listener on :{}", p2p_port)));
  FollowerFiles files(fmt::format("127.0.0.1:{}", p2p_port));
  auto follower = files.start();
  ASSERT_TRUE(producer.wait_for_stdout("🔗 P2P: nouveau peer entrant 127.0.0.1:")) << producer.stdout_text();
  ASSERT_TRUE(eventually([&] { return tip_of(*follower) == tip_of(producer); })) << follower->stdout_text();
  const Tip genesis = tip_of(producer);
  ASSERT_EQ(genesis.height, 0u) << producer.stdout_text();
  ASSERT_FALSE(genesis.hash.empty());

  std::ofstream(initial_block) << "";
  ASSERT_TRUE(producer.wait_for_stdout("📦 Bloc initial produit au démarrage")) << producer.stdout_text();
  const json mined = call(producer, "mine_block", ztest::signed_mine_block(validator, kSecret));
  ASSERT_EQ(mined["result"]["status"], "mined") << mined.dump();
  // The initial block, the mined one, and at least one the producer makes after them.
  ASSERT_TRUE(eventually([&] { return tip_of(producer).height >= 3; }, 30s)) << producer.stdout_text();
  const Tip tip = tip_of(producer);
  ASSERT_GE(tip.height, 3u);
  EXPECT_TRUE(eventually([&] { return tip_of(*follower).height >= tip.height; })) << follower->stdout_text();

  // Each reached the peer as it was made: announced once, in chain order,
  // none left for the peer to ask for. (A block's line follows its sending:
  // the peer may hold a block a moment before the line is out.)
  const auto first_missing = [&]() -> std::optional<std::uint64_t> {
    const auto announced = announced_indexes(producer);
    for (std::uint64_t index = 1; index <= tip.height; ++index)
      if (std::find(announced.begin(), announced.end(), index) == announced.end()) return index;
    return std::nullopt;
  };
  EXPECT_TRUE(eventually([&] { return !first_missing(); }))
      << "block #" << first_missing().value_or(0) << " never announced\n" << producer.stdout_text();
  const auto announced = announced_indexes(producer);
  EXPECT_TRUE(std::is_sorted(announced.begin(), announced.end()) &&
              std::adjacent_find(announced.begin(), announced.end()) == announced.end())
      << producer.stdout_text();
}

// A burst of transfers (a block each, far more than a budget counted in
// messages lets through): two peers that know no HTTP peer, so nothing but
// the TCP connection can bring them a block, end level with the producer,
// and every block of the burst was announced to both of them, none left for
// them to ask for.
TEST(PeerNetwork, TwoPeersFollowABurstOfTransfersOverTheirConnectionAlone) {
  const std::string validator = address_of(kSecret);
  ztest::TempDir dir;
  const std::uint16_t p2p_port = ztest::free_port();
  auto options = ztest::validator_node_options(dir.path(), validator, kSecret, {.p2p_port = p2p_port});
  options.env["ZANVO_TEST_INITIAL_WAIT_MS"] = "999999999";
  NodeProcess producer(options);
  ASSERT_TRUE(producer.wait_for_health()) << producer.stderr_text();
  ASSERT_TRUE(producer.wait_for_stdout(fmt::format("🔌 P2P listener on :{}", p2p_port)));
  const std::string mine_text = "mine_block:" + validator;
  const std::string signature =
      sign_here(kSecret, std::span(reinterpret_cast<const std::uint8_t*>(mine_text.data()), mine_text.size()), 1);
  const json mined = call(producer, "mine_block",
                          fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", validator, signature));
  ASSERT_EQ(mined["result"]["status"], "mined") << mined.dump();

  const std::string seed = fmt::format("127.0.0.1:{}", p2p_port);
  FollowerFiles files_a(seed), files_b(seed);
  auto a = files_a.start();
  auto b = files_b.start();
  ASSERT_TRUE(eventually([&] { return tip_of(*a) == tip_of(producer) && tip_of(*b) == tip_of(producer); }))
      << a->stdout_text() << b->stdout_text();
  const std::uint64_t before = tip_of(producer).height;

  constexpr int kTransfers = 1000;
  constexpr int kInFlight = 16;
  std::vector<std::string> bodies;
  for (int i = 0; i < kTransfers; ++i)
    bodies.push_back(ztest::rpc_request(
        "submit_transaction", signed_transfer(kSecret, fmt::format("zPub{:040x}", 0xb00000 + i % 50), 1000, 100 + i)));
  std::atomic<int> next{0}, confirmed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kInFlight; ++t)
    senders.emplace_back([&] {
      for (int i = next++; i < kTransfers; i = next++) {
        const json answer = ztest::answer_json(producer.post("/jsonrpc", bodies[i], "application/json", 60s).body);
        if (answer.contains("result") && answer["result"].value("status", "") == "confirmed") ++confirmed;
      }
    });
  for (auto& s : senders) s.join();
  ASSERT_EQ(confirmed, kTransfers);
  const Tip tip = tip_of(producer);
  ASSERT_EQ(tip.height, before + kTransfers);

  EXPECT_TRUE(eventually([&] { return tip_of(*a) == tip && tip_of(*b) == tip; }, 60s))
      << tip_of(*a).height << " " << tip_of(*b).height << " of " << tip.height;
  std::set<std::uint64_t> to_both;
  for (const auto& line : producer.stdout_lines())
    if (const auto at = line.find("📡 Bloc #"); at != std::string::npos && line.ends_with(" propagé à 2 peer(s) TCP"))
      to_both.insert(std::stoull(line.substr(at + std::string("📡 Bloc #").size())));
  std::vector<std::uint64_t> missed;
  for (std::uint64_t index = before + 1; index <= tip.height; ++index)
    if (!to_both.contains(index)) missed.push_back(index);
  EXPECT_TRUE(missed.empty()) << missed.size() << " blocks not announced to both peers, the first #" << missed.front();
}

}  // namespace
