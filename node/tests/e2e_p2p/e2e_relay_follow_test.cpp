// A relay and its primary as real processes on loopback, when things go
// wrong: the primary pauses or restarts (the relay gets back on its tip, and
// every write meanwhile gets an answer), and a second writer is within reach
// (the relay stays on its primary's chain and records the other's fork). How
// soon the relay is back is printed for the benchmark (bench/responsiveness.sh).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;
using Clock = std::chrono::steady_clock;
// Only a failure guard: what is awaited comes long before it.
constexpr auto kGuard = 60s;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kReceiver = "zPub00000000000000000000000000000000000000a7";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string synced_of(const ztest::HttpResponse& r) {
  auto it = r.headers.find("x-zanvo-relay-synced");
  return it == r.headers.end() ? std::string() : it->second;
}

/// A primary whose validator key the test holds, making blocks only for the
/// writes it takes, and a relay named to it.
class RelayAndPrimary : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    validator_ = ztest::signer("address " + kSecret);
    primary_options_ = ztest::validator_node_options(dir_.path(), validator_, kSecret);
    primary_options_.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "600000"}};
    start_primary();
    // One block's reward pays for the test's writes.
    ASSERT_EQ(ztest::rpc_call(*primary_, "mine_block", ztest::signed_mine_block(validator_, kSecret))["result"]["status"],
              "mined");
    relay_ = std::make_unique<NodeProcess>(NodeOptions{.env = {{"PRIMARY_NODE_URL", primary_->base_url()}}});
    ASSERT_TRUE(relay_->wait_for_health()) << relay_->stderr_text();
    ASSERT_TRUE(relay_->wait_for_stdout("🌐 1 peer(s) en ligne")) << relay_->stdout_text();
  }
  void start_primary() {
    primary_ = std::make_unique<NodeProcess>(primary_options_);
    ASSERT_TRUE(primary_->wait_for_health()) << primary_->stderr_text();
    // A restart answers where the first start did.
    primary_options_.env["PORT"] = std::to_string(primary_->port());
    primary_options_.env["P2P_PORT"] = std::to_string(primary_->p2p_port());
    primary_options_.data_dir = primary_->data_dir();
  }
  std::string transfer_body() {
    return ztest::rpc_request("submit_transaction",
                              ztest::signer(fmt::format("transfer {} {} 1000 1000 {}", kSecret, kReceiver, ++nonce_)));
  }
  // A write at the primary itself: a new tip the relay hears of only by looking.
  void write_at_primary(const std::string& body = {}) {
    const auto r = primary_->post("/jsonrpc", body.empty() ? transfer_body() : body, "application/json", kGuard);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    ASSERT_TRUE(ztest::answer_json(r.body).contains("result")) << r.body;
  }
  ztest::HttpResponse write_through_relay(ztest::Millis timeout = kGuard, const std::string& body = {}) {
    return ztest::http_post(relay_->base_url() + "/jsonrpc", body.empty() ? transfer_body() : body,
                            "application/json", timeout);
  }
  // Whether the relay comes to hold the primary's tip.
  bool relay_on_primary_tip() {
    const Tip tip = tip_of(*primary_);
    return eventually([&] { return tip_of(*relay_) == tip; }, kGuard);
  }

  ztest::TempDir dir_;
  std::string validator_;
  std::uint64_t nonce_ = 0;
  NodeOptions primary_options_;
  std::unique_ptr<NodeProcess> primary_, relay_;
};

// Stopped for 8 s, then resumed: a write sent through the relay meanwhile
// waits for the primary and is answered once it is back, in sync (the relay
// holds its block when it answers), and so the relay is on the primary's tip.
TEST_F(RelayAndPrimary, BackOnItsTipSoonAfterThePrimaryPausedAndResumed) {
  write_at_primary();
  ASSERT_TRUE(relay_on_primary_tip()) << relay_->stdout_text();
  ASSERT_EQ(::kill(primary_->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(3s);  // the relay's polls go unanswered
  auto during = std::async(std::launch::async, [&] { return write_through_relay(3 * kGuard); });
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(::kill(primary_->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return primary_->get("/health", kGuard).status == 200; }, kGuard));
  const auto answering = Clock::now();
  const ztest::HttpResponse answered = during.get();
  EXPECT_EQ(answered.status, 200) << answered.error << answered.body;
  EXPECT_TRUE(ztest::answer_json(answered.body).contains("result")) << answered.body;
  EXPECT_EQ(synced_of(answered), "true");
  EXPECT_TRUE(relay_on_primary_tip()) << relay_->stdout_text();
  std::printf("relay on the resumed primary's tip %.2f s after its first answer\n", seconds_since(answering));
  // A write through it is answered in sync: the relay took its block, rather
  // than answering after its wait without it.
  const auto next = write_through_relay(kGuard);
  EXPECT_EQ(next.status, 200) << next.error << next.body;
  EXPECT_TRUE(ztest::answer_json(next.body).contains("result")) << next.body;
  EXPECT_EQ(synced_of(next), "true") << next.body;
}

// Killed, and started again 12 s later: writes meanwhile are refused (the
// relay says the primary cannot be reached) while it is still down; the
// restarted primary is looked at again, so its new tip reaches the relay
// with no write through the relay to name it, and the next write through
// the relay is answered in sync.
TEST_F(RelayAndPrimary, BackOnItsTipSoonAfterThePrimaryWasKilledAndRestarted) {
  write_at_primary();
  ASSERT_TRUE(relay_on_primary_tip()) << relay_->stdout_text();
  primary_->kill();
  const auto down = Clock::now();
  // Signed once, before: the signing tool is slow on a loaded machine, and a refused write changes nothing.
  const std::string refused_body = transfer_body();
  do {
    const auto r = write_through_relay(kGuard, refused_body);
    EXPECT_EQ(r.status, 503) << r.error << r.body;
    std::this_thread::sleep_for(1s);
  } while (seconds_since(down) < 12.0);
  const std::string body = transfer_body();  // signed before, so it lands at once
  start_primary();
  const auto answering = Clock::now();
  write_at_primary(body);
  EXPECT_TRUE(relay_on_primary_tip()) << relay_->stdout_text();
  std::printf("relay on the restarted primary's tip %.2f s after its first answer\n", seconds_since(answering));
  const auto next = write_through_relay(kGuard);
  EXPECT_EQ(next.status, 200) << next.error << next.body;
  EXPECT_TRUE(ztest::answer_json(next.body).contains("result")) << next.body;
  EXPECT_EQ(synced_of(next), "true") << next.body;
}

/// Writes a follower's configuration naming one TCP seed, with its data
/// directory; the options that start it.
NodeOptions with_tcp_seed(const std::filesystem::path& dir, const std::string& seed,
                          std::map<std::string, std::string> env) {
  std::filesystem::create_directories(dir);
  const auto config = dir / "node.toml";
  std::ofstream out(config);
  out << "network = \"Mainnet\"\ngenesis_block = \"mainnet_genesis_hash\"\n"
      << "seed_nodes = [\"" << seed << "\"]\n"
      << "p2p_port = " << ztest::free_port() << "\napi_port = 1\nconsensus = \"ZSSP\"\nmin_stake = 1000\n"
      << "block_time = 86400\ndata_dir = \"" << (dir / "data").string() << "\"\nevm_enabled = true\n";
  return NodeOptions{.args = {"--config", config.string()}, .env = std::move(env)};
}

std::size_t fork_count(const NodeProcess& node) {
  const json count = ztest::answer_json(node.get("/api/fork/count").body)["count"];
  return count.is_number_unsigned() ? count.get<std::size_t>() : 0;
}

bool fork_recorded_for(const NodeProcess& node, const std::string& peer_part) {
  return node.get("/api/fork/events").body.find(peer_part) != std::string::npos;
}

// Two writers on one genesis: a relay named to the first follows the first's
// chain, whether the second reaches it over TCP or is listed beside the first,
// and records the second's fork without waiting for a write.
TEST(RelayBesideASecondWriter, FollowsItsPrimaryAndRecordsTheOthersFork) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Producer p, q;
  // Both write, each its own chain.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.transfer(kReceiver, "1000000000000000000").contains("result"));
    ASSERT_TRUE(q.transfer(kReceiver, "2000000000000000000").contains("result"));
  }
  ASSERT_NE(tip_of(p.node).hash, tip_of(q.node).hash);

  ztest::TempDir dir;
  NodeProcess over_tcp(with_tcp_seed(dir.path() / "tcp", q.seed(), {{"PRIMARY_NODE_URL", p.node.base_url()}}));
  NodeProcess listed(NodeOptions{.env = {{"SEED_PEERS", p.node.base_url() + "," + q.node.base_url()}}});
  for (NodeProcess* relay : {&over_tcp, &listed}) {
    ASSERT_TRUE(relay->wait_for_health()) << relay->stderr_text();
    EXPECT_TRUE(eventually([&] { return tip_of(*relay) == tip_of(p.node); }, 30s)) << relay->stdout_text();
  }
  // No write through either relay yet: the listed one compares the second
  // writer as it polls it; the other hears it over TCP when it writes again.
  EXPECT_TRUE(eventually([&] { return fork_recorded_for(listed, q.node.base_url()); }, 30s))
      << listed.get("/api/fork/events").body << listed.stdout_text();
  ASSERT_TRUE(q.transfer(kReceiver, "1000000000000000000").contains("result"));
  EXPECT_TRUE(eventually([&] { return fork_recorded_for(over_tcp, q.seed()); }, 40s))
      << over_tcp.get("/api/fork/events").body << over_tcp.stdout_text();

  // Both keep to the primary as the two go on writing, and writes through
  // them land on the primary and are answered in sync.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q.transfer(kReceiver, "3000000000000000000").contains("result"));
    for (NodeProcess* relay : {&over_tcp, &listed}) {
      const auto r = relay->post("/jsonrpc", ztest::rpc_request("submit_transaction", ztest::signer(fmt::format(
                                                                    "transfer {} {} 1000 1000 {}", p.secret, kReceiver,
                                                                    ++p.nonce))));
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.headers.count("x-zanvo-relay-synced") ? r.headers.at("x-zanvo-relay-synced") : "", "true") << r.body;
    }
  }
  for (NodeProcess* relay : {&over_tcp, &listed}) {
    EXPECT_TRUE(eventually([&] { return tip_of(*relay) == tip_of(p.node); }, 30s)) << relay->stdout_text();
    EXPECT_GE(fork_count(*relay), 1u);
  }
}

}  // namespace
