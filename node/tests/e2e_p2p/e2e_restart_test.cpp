// A producing node restarted on its data directory, as real processes on
// loopback: a restart changes nothing its peers can see. Its validator keeps
// the stake its blocks raised, its next blocks prove what its relay and its
// TCP follower hold, and a node that replays its chain from the start ends
// in the same state.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kTreasury = "zPub0000000000000000000000000000000000000001";

/// The stake a node lists for an address ("" when it lists none).
std::string stake_of(const NodeProcess& node, const std::string& address) {
  const json listed = ztest::answer_json(node.get("/validators").body);
  if (!listed.is_object() || !listed.contains("validators")) return "";
  for (const auto& row : listed["validators"])
    if (row.value("address", "") == address) return row["stake"].dump();
  return "";
}

/// A block refused anywhere on the peer side or the catch-up.
bool refused_a_block(const NodeProcess& node) {
  for (const std::string& text : {node.stdout_text(), node.stderr_text()})
    if (text.find("❌ Bloc #") != std::string::npos || text.find("Invalid stake proof") != std::string::npos) return true;
  return false;
}

/// A primary that produces for a validator whose key the test holds (its
/// initial block at start, then one block per mine_block), a relay named to
/// it and a follower over its P2P port.
class RestartedPrimary : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    validator_ = ztest::signer("address " + kSecret);
    // A configuration file sets the P2P port itself: P2P_PORT does not.
    primary_options_ = ztest::validator_node_options(dir_.path(), validator_, kSecret, {.p2p_port = primary_p2p_port_});
    primary_options_.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "100"}};
    start_primary();
    ASSERT_TRUE(primary_->wait_for_stdout("📦 Bloc initial produit au démarrage")) << primary_->stdout_text();
    relay_ = std::make_unique<NodeProcess>(NodeOptions{.env = {{"PRIMARY_NODE_URL", primary_->base_url()}}});
    ASSERT_TRUE(relay_->wait_for_health()) << relay_->stderr_text();
    follower_files_ = std::make_unique<FollowerFiles>(fmt::format("127.0.0.1:{}", primary_p2p_port_));
    follower_ = follower_files_->start();
  }
  void start_primary() {
    primary_ = std::make_unique<NodeProcess>(primary_options_);
    ASSERT_TRUE(primary_->wait_for_health()) << primary_->stderr_text();
    // A restart answers where the first start did.
    primary_options_.env["PORT"] = std::to_string(primary_->port());
    primary_options_.data_dir = primary_->data_dir();
  }
  void mine(int blocks) {
    for (int i = 0; i < blocks; ++i)
      ASSERT_EQ(call(*primary_, "mine_block", ztest::signed_mine_block(validator_, kSecret))["result"]["status"], "mined");
  }
  // The relay and the follower on the primary's tip, with its balances.
  void expect_peers_on_tip(const std::string& when) {
    const Tip tip = tip_of(*primary_);
    for (NodeProcess* peer : {relay_.get(), follower_.get()}) {
      EXPECT_TRUE(eventually([&] { return tip_of(*peer) == tip; }, 60s))
          << when << ": " << peer->stdout_text() << peer->stderr_text();
      for (const std::string& address : {validator_, kTreasury})
        EXPECT_EQ(balance(*peer, address), balance(*primary_, address)) << when;
    }
  }

  ztest::TempDir dir_;
  const std::uint16_t primary_p2p_port_ = ztest::free_port();
  std::string validator_;
  NodeOptions primary_options_;
  std::unique_ptr<NodeProcess> primary_, relay_, follower_;
  std::unique_ptr<FollowerFiles> follower_files_;
};

TEST_F(RestartedPrimary, ItsNextBlocksAreTakenByEveryPeerAfterACleanStopAndAKill) {
  mine(3);
  expect_peers_on_tip("before any restart");
  ASSERT_FALSE(HasFailure());

  for (const bool clean : {true, false}) {
    const std::string how = clean ? "SIGTERM" : "kill -9";
    SCOPED_TRACE(how);
    const std::string stake = stake_of(*primary_, validator_);
    ASSERT_NE(stake, "");
    const Tip tip = tip_of(*primary_);
    if (clean)
      ASSERT_TRUE(primary_->stop().has_value());
    else
      primary_->kill();
    start_primary();
    EXPECT_EQ(stake_of(*primary_, validator_), stake) << "the stake its blocks gave is kept";
    EXPECT_EQ(tip_of(*primary_), tip);
    mine(2);
    EXPECT_NE(stake_of(*primary_, validator_), stake) << "its blocks raise it again";
    expect_peers_on_tip("after a restart by " + how);
    EXPECT_EQ(stake_of(*relay_, validator_), stake_of(*primary_, validator_));
  }
  for (NodeProcess* peer : {relay_.get(), follower_.get()})
    EXPECT_FALSE(refused_a_block(*peer)) << peer->stdout_text() << peer->stderr_text();

  // A node that replays the whole chain from its start: every produced block
  // checks its state root there, the last ones made after the restarts too.
  NodeProcess fresh(NodeOptions{.env = {{"PRIMARY_NODE_URL", primary_->base_url()}}});
  ASSERT_TRUE(fresh.wait_for_health()) << fresh.stderr_text();
  const Tip tip = tip_of(*primary_);
  EXPECT_TRUE(eventually([&] { return tip_of(fresh) == tip; }, 60s)) << fresh.stdout_text() << fresh.stderr_text();
  // It learns the producer's stake from the primary once on its tip.
  EXPECT_TRUE(eventually([&] { return stake_of(fresh, validator_) == stake_of(*primary_, validator_); }, 30s));
  EXPECT_EQ(call(fresh, "get_chain_info", "[]")["result"], call(*primary_, "get_chain_info", "[]")["result"]);
  EXPECT_FALSE(refused_a_block(fresh)) << fresh.stdout_text() << fresh.stderr_text();
}

}  // namespace
