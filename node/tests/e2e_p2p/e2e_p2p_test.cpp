// Real nodes joined by the TCP peer network on loopback: a producer and a
// follower, a follower restarted, and five nodes in a line.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
#include "znet/raw_peer.hpp"

namespace {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using namespace std::chrono_literals;

using ztest::eventually;

// A node that is down or busy is part of these tests: no expectation per call.
constexpr auto& call = ztest::rpc_try;
constexpr auto& balance = ztest::account_balance;

struct Tip {
  std::string hash;
  std::string state_root;
  bool operator==(const Tip&) const = default;
};
Tip tip_of(const NodeProcess& node) {
  json latest = call(node, "get_latest_block", "[]");
  if (!latest.contains("result")) return {};
  return {latest["result"]["hash"], latest["result"]["state_root"]};
}

/// A producing node on its defaults; the test spends its rewards with its node key.
struct Producer {
  NodeProcess node{NodeOptions{.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "100"}}}};
  std::string secret;
  std::uint64_t nonce = 0;

  Producer() {
    EXPECT_TRUE(node.wait_for_health()) << node.stderr_text();
    EXPECT_TRUE(node.wait_for_stdout("📦 Bloc initial produit au démarrage", 60s)) << node.stdout_text();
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

  explicit FollowerFiles(const std::string& seed) {
    std::ofstream out(config);
    out << "network = \"Mainnet\"\ngenesis_block = \"mainnet_genesis_hash\"\n"
        << "seed_nodes = [" << (seed.empty() ? "" : "\"" + seed + "\"") << "]\n"
        << "p2p_port = " << p2p_port << "\napi_port = 1\nconsensus = \"ZSSP\"\nmin_stake = 1000\n"
        << "block_time = 86400\ndata_dir = \"" << (dir.path() / "data").string() << "\"\nevm_enabled = true\n";
  }
  std::unique_ptr<NodeProcess> start() const {
    auto node = std::make_unique<NodeProcess>(NodeOptions{.args = {"--config", config.string()}});
    EXPECT_TRUE(node->wait_for_health()) << node->stderr_text();
    return node;
  }
  std::string seed() const { return fmt::format("127.0.0.1:{}", p2p_port); }
};

const std::string kReceiver = "zPub00000000000000000000000000000000000000cc";

TEST(PeerNetwork, FollowerConnectsReceivesBlocksAndTransfersAndCatchesUpAfterRestart) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Producer a;
  FollowerFiles files(a.seed());
  auto b = files.start();
  EXPECT_TRUE(b->wait_for_stdout("🔗 TCP P2P: connecté à " + a.seed())) << b->stdout_text();
  EXPECT_TRUE(b->wait_for_stdout(fmt::format("🔌 P2P listener on :{}", files.p2p_port)));
  EXPECT_TRUE(a.node.wait_for_stdout("🔗 P2P: nouveau peer entrant 127.0.0.1:"));
  EXPECT_TRUE(eventually([&] { return call(*b, "net_peerCount", "[]")["result"] == "0x1"; }));
  EXPECT_TRUE(eventually([&] { return call(a.node, "net_peerCount", "[]")["result"] == "0x1"; }));
  // B was behind by the initial block: it asks A and is level.
  EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.transfer(kReceiver, "1000000000000000000").contains("result"));
  EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();
  EXPECT_EQ(balance(*b, kReceiver), "2999700000000000000");
  EXPECT_EQ(balance(*b, kReceiver), balance(a.node, kReceiver));
  EXPECT_TRUE(a.node.wait_for_stdout("📡 Bloc #4 propagé à 1 peer(s) TCP"));

  // Restarted while A moved on: it reconnects and is level again.
  b->kill();
  ASSERT_TRUE(a.transfer(kReceiver, "1000000000000000000").contains("result"));
  b = files.start();
  EXPECT_TRUE(b->wait_for_stdout("🔗 TCP P2P: connecté à " + a.seed())) << b->stdout_text();
  EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();
  EXPECT_EQ(balance(*b, kReceiver), balance(a.node, kReceiver));
  for (const auto& line : b->stdout_lines()) {
    EXPECT_EQ(line.find("rejected"), std::string::npos) << line;
    EXPECT_EQ(line.find("❌ Bloc"), std::string::npos) << line;
  }
}

TEST(PeerNetwork, ABlockMadeAtOneEndOfALineOfFiveReachesTheOther) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Producer a;
  std::vector<std::unique_ptr<FollowerFiles>> files;
  std::vector<std::unique_ptr<NodeProcess>> line;
  std::string seed = a.seed();
  for (int i = 0; i < 4; ++i) {
    files.push_back(std::make_unique<FollowerFiles>(seed));
    line.push_back(files.back()->start());
    ASSERT_TRUE(line.back()->wait_for_stdout("🔗 TCP P2P: connecté à " + seed)) << line.back()->stdout_text();
    seed = files.back()->seed();
    ASSERT_TRUE(line.back()->wait_for_stdout("🔌 P2P listener on :"));
  }
  for (auto& node : line) EXPECT_TRUE(eventually([&] { return tip_of(*node) == tip_of(a.node); }));

  ASSERT_TRUE(a.transfer(kReceiver, "5000000000000000000").contains("result"));
  const Tip expected = tip_of(a.node);
  for (std::size_t i = 0; i < line.size(); ++i)
    EXPECT_TRUE(eventually([&] { return tip_of(*line[i]) == expected; })) << "node " << i + 1;
  // The producer's effects applied the same everywhere.
  for (auto& node : line) {
    EXPECT_EQ(balance(*node, kReceiver), balance(a.node, kReceiver));
    EXPECT_EQ(balance(*node, "zPub0000000000000000000000000000000000000001"),
              balance(a.node, "zPub0000000000000000000000000000000000000001"));
  }
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A client that knows only the frame layout throws everything at a real node.
TEST(PeerNetwork, AHostileClientLeavesTheNodeUpBoundedAndAnswering) {
  using namespace znet_test;
  NodeProcess b;
  ASSERT_TRUE(b.wait_for_health()) << b.stderr_text();
  ASSERT_TRUE(b.wait_for_stdout(fmt::format("🔌 P2P listener on :{}", b.p2p_port())));
  const std::size_t rss_before = resident_bytes(b.pid());

  RawClient c(b.p2p_port());
  zblock::ZBlock genesis_copy;
  {
    ASSERT_TRUE(c.send_all(frame(znet::GetBlocks{0, 0})));
    auto answer = c.next_blocks();
    ASSERT_TRUE(answer.has_value());
    genesis_copy = answer->blocks.at(0);
  }
  zblock::ZBlock future = genesis_copy;
  future.index = 1;
  future.timestamp.seconds = 4'000'000'000;
  Bytes truncated = frame(znet::NewBlock{genesis_copy});
  truncated.erase(truncated.end() - 10, truncated.end());
  Bytes fixed = raw_header(static_cast<std::uint32_t>(truncated.size() - 4));
  std::copy(fixed.begin(), fixed.end(), truncated.begin());
  znet::Peers flood;
  for (int i = 0; i < 43'690; ++i) flood.addresses.push_back(std::string(370, 'h') + ":" + std::to_string(i % 60000 + 1));
  ASSERT_TRUE(c.send_all(concat({raw_header(4), {9, 0, 0, 0}, Bytes(4 * 20'000, 0), truncated,
                                 frame(znet::NewBlock{future}), frame(znet::NewBlock{genesis_copy}), frame(flood),
                                 frame(znet::GetBlocks{0, 0})})));
  ASSERT_TRUE(c.next_blocks().has_value()) << "the same connection still answers";
  EXPECT_TRUE(b.wait_for_stdout("❌ Bloc #1 rejeté: timestamp dans le futur"));
  ASSERT_TRUE(c.send_all(raw_header(16'777'217)));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(b.wait_for_stderr("❌ P2P: message trop grand (16777217 bytes) de 127.0.0.1:"));

  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 500; ++i) crowd.push_back(std::make_unique<RawClient>(b.p2p_port()));
  EXPECT_TRUE(b.wait_for_stderr("connexions entrantes au maximum"));
  const json peers = call(b, "net_peerCount", "[]");
  EXPECT_LE(std::stoul(peers["result"].get<std::string>(), nullptr, 16), 1000u);
  crowd.clear();

  RawClient late(b.p2p_port());
  ASSERT_TRUE(late.send_all(frame(znet::GetBlocks{0, 0})));
  EXPECT_TRUE(late.next_blocks().has_value());
  EXPECT_EQ(b.get("/health").status, 200);
  EXPECT_TRUE(b.running());
  EXPECT_LT(resident_bytes(b.pid()) - std::min(resident_bytes(b.pid()), rss_before), std::size_t{300} << 20);
}

}  // namespace
