// The real node with its bridge settings from the environment and the
// configuration file's [bridge] table, and a fake block explorer on loopback: a kill -9 right after each answered write
// (deposit, wrap, unwrap, swaps, withdrawal, oracle approval, payout mark) and
// a restart that answers as before and refuses the replay, then a second node
// that catches up from the first and agrees on balances and state root.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
#include "zapi_bridge/fake_explorer.hpp"

namespace {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using ztest::signer;
using namespace std::chrono_literals;

const std::string kOpSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kOracleSecret = "8da4ef21b864d2cc526dbdb2a120bd2874c36c9d0a1fb7f8c63d7f7a8b41de8f";
const std::string kHolderSecret = "0123456789012345678901234567890123456789012345678901234567890123";
const std::string kValidatorSecret = "1f2e3d4c5b6a79880716253443526170f1e2d3c4b5a69788796a5b4c3d2e1f00";
const std::string kCustody = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
const std::string kT1 = "f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16";
const std::string kT2 = "a1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d";
const std::string kTreasury = "zPub0000000000000000000000000000000000000001";

using ztest::eventually;

json call(const NodeProcess& node, const std::string& method, const json& params) {
  return ztest::rpc_try(node, method, params.dump());
}
std::string refusal(const json& answer) {
  return answer.contains("error") ? answer["error"]["message"].get<std::string>() : "answered";
}
std::string sign(const std::string& secret, const std::string& text) {
  return signer("sign-text " + secret + " " + ztest::shell_quote(text));
}

class BridgeNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    op_ = signer("address " + kOpSecret);
    oracle_ = signer("address " + kOracleSecret);
    holder_ = signer("address " + kHolderSecret);
    explorer_.set_tip("840001\n");
    explorer_.set_tx(kT1, ztest::deposit_tx(kT1, kCustody, "1000000", holder_.substr(4)));
    // Only one confirmation yet.
    explorer_.set_tx(kT2, ztest::deposit_tx(kT2, kCustody, "1000000", holder_.substr(4),
                                             R"({"confirmed":true,"block_height":840001})"));
    // A producing node whose validator key the test holds.
    validator_ = signer("address " + kValidatorSecret);
    options_ = ztest::validator_node_options(data_.path(), validator_, kValidatorSecret, {.p2p_port = p2p_port_});
    // The custody address from the file's [bridge] table, the rest from the environment.
    std::ofstream(data_.path() / "node.toml", std::ios::app) << "[bridge]\ncustody_address = \"" << kCustody << "\"\n";
    options_.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "100"},
                    {"BRIDGE_VERIFICATION_API", explorer_.base()},
                    {"BRIDGE_OPERATOR_ADDRESS", op_},
                    {"BRIDGE_ORACLES", oracle_ + ",zPub_unused_oracle"},
                    {"BRIDGE_EXPLORER_TIMEOUT_SECS", "2"},
                    {"ZANVO_TEST_FAIL_SYNC_FILE", fail_sync_file().string()},
                    {"P2P_PORT", std::to_string(p2p_port_)}};
    start();
    ASSERT_TRUE(node_->wait_for_stdout("📦 Bloc initial produit au démarrage", 60s)) << node_->stdout_text();
  }
  void start() {
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }
  json rpc(const std::string& method, const json& params) { return call(*node_, method, params); }
  // While it exists, the next log sync fails (and removes it).
  std::filesystem::path fail_sync_file() const { return data_.path() / "fail-sync"; }
  // Every read the bridge answers, plus the native balances it moved.
  json snapshot() {
    return json{{"status", rpc("bridge_status", {})},
                {"info", rpc("get_btc_bridge_info", {})},
                {"zbalance", rpc("get_zwbtc_balance", {{"address", holder_}})},
                {"pool", rpc("get_zwbtc_pool", {})},
                {"withdrawals", rpc("get_btc_withdrawals", {})},
                {"holder", rpc("get_account_balance", {{"address", holder_}})},
                {"treasury", rpc("get_account_balance", {{"address", kTreasury}})}};
  }

  // Kills the node right after an answered write: every read answers as
  // before the kill, and the same write sent again is refused and changes nothing.
  void expect_kept_after_kill(const std::string& method, const json& params, const std::string& refused) {
    SCOPED_TRACE(method);
    const json before = snapshot();
    node_->kill();
    start();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(refusal(rpc(method, params)), refused);
    EXPECT_EQ(snapshot(), before);
  }

  ztest::FakeExplorer explorer_;
  ztest::TempDir data_;
  NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
  std::string op_, oracle_, holder_, validator_;
  std::uint16_t p2p_port_ = ztest::free_port();
};

TEST_F(BridgeNode, EachAnsweredWriteSurvivesKillAndAPeerAgrees) {
  // A deposit is credited once, to the claimant it commits to.
  const json claim = {{"btc_txid", kT1}, {"zanvo_recipient", holder_}};
  auto deposit = rpc("submit_btc_deposit", claim);
  ASSERT_EQ(refusal(deposit), "answered") << deposit;
  EXPECT_EQ(deposit["result"]["satoshis_minted"], "999000");
  expect_kept_after_kill("submit_btc_deposit", claim, "Bitcoin deposit already processed: " + kT1);
  EXPECT_EQ(refusal(rpc("submit_btc_deposit", {{"btc_txid", kT2}, {"zanvo_recipient", holder_}})),
            "Insufficient confirmations: 1/2 (wait ~1 more blocks, ~10 min)");

  // Wrap by the operator, unwrap by the holder.
  const json wrap = {{"address", holder_}, {"satoshis", 50000},
                     {"signature", sign(kOpSecret, "wrap_btc:" + holder_ + ":50000")}};
  ASSERT_EQ(refusal(rpc("wrap_btc", wrap)), "answered");
  expect_kept_after_kill("wrap_btc", wrap, "Signature already used");
  const json unwrap = {{"address", holder_}, {"satoshis", 20000},
                       {"signature", sign(kHolderSecret, "unwrap_btc:" + holder_ + ":20000")}};
  ASSERT_EQ(refusal(rpc("unwrap_btc", unwrap)), "answered");
  expect_kept_after_kill("unwrap_btc", unwrap, "Signature already used");

  // Both swaps: 1 sat for 500 coins from the treasury, then 100 coins back in.
  const json swap_out = {{"address", holder_}, {"satoshis", 1},
                         {"signature", sign(kHolderSecret, "swap_zwbtc_for_zanvo:" + holder_ + ":1")}};
  auto out = rpc("swap_zwbtc_for_zanvo", swap_out);
  ASSERT_EQ(refusal(out), "answered") << out;
  EXPECT_EQ(out["result"]["zanvo_out_units"], "500000000000000000000");
  expect_kept_after_kill("swap_zwbtc_for_zanvo", swap_out, "Signature already used");
  const std::string hundred = "100000000000000000000";
  const json swap_in = {{"address", holder_}, {"amount_zanvo", hundred},
                        {"signature", sign(kHolderSecret, "swap_zanvo_for_zwbtc:" + holder_ + ":" + hundred)}};
  auto in = rpc("swap_zanvo_for_zwbtc", swap_in);
  ASSERT_EQ(refusal(in), "answered") << in;
  EXPECT_EQ(rpc("get_account_balance", {{"address", holder_}})["result"]["balance"], "400000000000000000000");
  expect_kept_after_kill("swap_zanvo_for_zwbtc", swap_in, "Signature already used");

  // A withdrawal signed by the holder, approved by an oracle, marked paid by the operator.
  const std::string dest = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq";
  const json request = {{"zanvo_address", holder_}, {"satoshis", 10000}, {"btc_destination", dest},
                        {"signature", sign(kHolderSecret, "btc_withdrawal:" + dest + ":10000:" + holder_)}};
  auto queued = rpc("request_btc_withdrawal", request);
  ASSERT_EQ(refusal(queued), "answered") << queued;
  const std::string id = queued["result"]["withdrawal_id"];
  expect_kept_after_kill("request_btc_withdrawal", request, "Signature already used");
  const json approval = {{"nonce", 1},
                         {"oracle_signature", sign(kOracleSecret, "btc_withdrawal_approve:1:" + id + ":" + dest + ":9990")}};
  EXPECT_EQ(rpc("sign_btc_withdrawal", approval)["result"]["status"], "signature_added");
  expect_kept_after_kill("sign_btc_withdrawal", approval, "Oracle " + oracle_ + " already signed withdrawal 1");
  const std::string paid(64, 'b');
  const json mark = {{"withdrawal_id", id}, {"btc_outbound_txid", paid},
                     {"signature", sign(kOpSecret, "mark_btc_sent:" + id + ":" + paid)}};
  ASSERT_EQ(refusal(rpc("mark_btc_withdrawal_sent", mark)), "answered");
  expect_kept_after_kill("mark_btc_withdrawal_sent", mark, "Withdrawal already marked as sent");
  EXPECT_EQ(rpc("get_btc_withdrawals", {})["result"]["withdrawals"][0]["btc_outbound_txid"], paid);

  // The swaps' native side goes into the next block; a peer replays it.
  auto mined = rpc("mine_block", {{"validator_address", validator_},
                                  {"signature", sign(kValidatorSecret, "mine_block:" + validator_)}});
  ASSERT_EQ(refusal(mined), "answered") << mined;

  ztest::TempDir follower_dir;
  const std::uint16_t p2p = ztest::free_port();
  const auto config = follower_dir.path() / "node.toml";
  std::ofstream(config) << "network = \"Mainnet\"\ngenesis_block = \"mainnet_genesis_hash\"\n"
                        << "seed_nodes = [\"127.0.0.1:" << p2p_port_ << "\"]\n"
                        << "p2p_port = " << p2p << "\napi_port = 1\nconsensus = \"ZSSP\"\nmin_stake = 1000\n"
                        << "block_time = 86400\ndata_dir = \"" << (follower_dir.path() / "data").string()
                        << "\"\nevm_enabled = true\n";
  ASSERT_TRUE(node_->wait_for_stdout(fmt::format("🔌 P2P listener on :{}", p2p_port_))) << node_->stdout_text();
  NodeProcess follower(NodeOptions{.args = {"--config", config.string()}});
  ASSERT_TRUE(follower.wait_for_health()) << follower.stderr_text();
  auto tip = [](const NodeProcess& n) {
    json latest = call(n, "get_latest_block", json::array());
    return latest.contains("result") ? latest["result"]["hash"].get<std::string>() + latest["result"]["state_root"].get<std::string>()
                                     : std::string();
  };
  EXPECT_TRUE(eventually([&] { return !tip(follower).empty() && tip(follower) == tip(*node_); })) << follower.stdout_text() << follower.stderr_text();
  for (const auto& address : {holder_, kTreasury})
    EXPECT_EQ(call(follower, "get_account_balance", {{"address", address}})["result"]["balance"],
              rpc("get_account_balance", {{"address", address}})["result"]["balance"])
        << address;
}

// A deposit is answered later, from an explorer thread: its answer waits for
// the log sync that covers the credit like any other write's, so a failed
// sync gives the unknown-outcome answer, never the credit as done. The
// credit itself stands: the store is reopened and the deposit refused again.
TEST_F(BridgeNode, DepositAnsweredLaterWaitsForItsLogSync) {
  // The start-up block is announced before its sync: the failure planted
  // must meet the deposit's sync, not that one, or the deposit is refused
  // by a stopped store instead of credited.
  ASSERT_TRUE(eventually([&] {
    const json latest = rpc("get_latest_block", json::array());
    return latest.contains("result") && latest["result"].value("height", 0) >= 1;
  })) << node_->stderr_text();
  std::ofstream(fail_sync_file()).put('x');
  const json claim = {{"btc_txid", kT1}, {"zanvo_recipient", holder_}};
  const auto answer = node_->post("/jsonrpc", ztest::rpc_request("submit_btc_deposit", claim.dump()));
  EXPECT_EQ(answer.status, 500) << answer.body;
  const json unknown = ztest::answer_json(answer.body);
  ASSERT_TRUE(unknown.contains("error")) << answer.body;
  EXPECT_EQ(unknown["error"]["code"], -32000);
  EXPECT_EQ(unknown["error"]["data"]["status"], "unknown") << answer.body;
  EXPECT_FALSE(unknown.contains("result"));
  EXPECT_TRUE(node_->wait_for_stderr("🛑 Write-ahead log sync failed")) << node_->stderr_text();
  EXPECT_TRUE(node_->wait_for_stderr("✅ Store reopened after the failed sync")) << node_->stderr_text();
  EXPECT_EQ(refusal(rpc("submit_btc_deposit", claim)), "Bitcoin deposit already processed: " + kT1);
  EXPECT_EQ(rpc("get_zwbtc_balance", {{"address", holder_}})["result"]["zwbtc_balance_satoshis"], "999000");
}

}  // namespace
