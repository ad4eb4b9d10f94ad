// One writing node and its relays, real processes on loopback: every kind of
// write made at a relay lands once on the primary, and every node ends on the
// same chain; with the primary gone, a relay refuses writes and changes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The wallet of the raw-transaction script (node/tests/e2e_eth/raw_signer.mjs).
const std::string kWalletSecret = "8da4ef21b864d2cc526dbdb2a120bd2874c36c9d0a1fb7f8c63d7f7a8b41de8f";
const std::string kReceiverA = "zPub00000000000000000000000000000000000000a1";
const std::string kReceiverB = "zPub00000000000000000000000000000000000000b2";
const std::string kReceiverC = "zPub00000000000000000000000000000000000000c3";
const std::string kFaucetUser = "zPub00000000000000000000000000000000000000dd";
const std::string kRawReceiver = "zPub3535353535353535353535353535353535353535";

/// A primary whose validator key the test holds (test network, for the
/// faucet) that makes blocks only when asked, and its two relays: one named
/// by PRIMARY_NODE_URL, one started as the desktop program starts its node
/// (PORT, P2P_PORT, NETWORK and SEED_PEERS only; the test network here).
class PrimaryAndRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    validator_ = ztest::signer("address " + kSecret);
    wallet_ = ztest::signer("address " + kWalletSecret);
    NodeOptions p = ztest::validator_node_options(dir_.path(), validator_, kSecret);
    p.env = {{"NETWORK", "testnet"}, {"ZANVO_TEST_INITIAL_WAIT_MS", "600000"}};
    primary_ = std::make_unique<NodeProcess>(p);
    ASSERT_TRUE(primary_->wait_for_health()) << primary_->stderr_text();
    relay_ = std::make_unique<NodeProcess>(
        NodeOptions{.env = {{"PRIMARY_NODE_URL", primary_->base_url()}, {"NETWORK", "testnet"}}});
    desktop_ = std::make_unique<NodeProcess>(
        NodeOptions{.env = {{"SEED_PEERS", primary_->base_url()}, {"NETWORK", "testnet"}}});
    for (NodeProcess* r : {relay_.get(), desktop_.get()}) {
      ASSERT_TRUE(r->wait_for_health()) << r->stderr_text();
      ASSERT_TRUE(r->wait_for_stdout("🔁 Relais : les écritures sont transmises au nœud primaire")) << r->stdout_text();
      ASSERT_TRUE(r->wait_for_stdout("🌐 1 peer(s) en ligne")) << r->stdout_text();
    }
  }

  // One write at a relay: its answer, given once the relay holds the block the
  // primary sealed for it, which is the only block the write made (none for
  // a record the primary's next block carries).
  json write_at(const NodeProcess& relay, const std::string& what, const std::function<ztest::HttpResponse()>& send,
                std::uint64_t blocks = 1) {
    const Tip before = tip_of(*primary_);
    const ztest::HttpResponse r = send();
    last_answer_ = r;
    EXPECT_EQ(r.status, 200) << what << ": " << r.body << r.error;
    EXPECT_EQ(r.headers.count("x-zanvo-relay-synced") ? r.headers.at("x-zanvo-relay-synced") : "", "true") << what;
    const Tip after = tip_of(*primary_);
    EXPECT_EQ(after.height, before.height + blocks) << what << " sealed once on the primary";
    EXPECT_EQ(tip_of(relay), after) << what << ": answered before the relay held the block";
    return ztest::answer_json(r.body);
  }
  json rpc_at(const NodeProcess& relay, const std::string& method, const std::string& params, std::uint64_t blocks = 1) {
    return write_at(relay, method, [&] { return relay.post("/jsonrpc", ztest::rpc_request(method, params)); }, blocks);
  }
  json transfer_at(const NodeProcess& relay, const std::string& receiver, const std::string& amount) {
    return rpc_at(relay, "submit_transaction",
                  ztest::signer(fmt::format("transfer {} {} {} 1000 {}", kSecret, receiver, amount, ++nonce_)));
  }
  void mine_at_primary(int blocks) {
    for (int i = 0; i < blocks; ++i)
      ASSERT_EQ(call(*primary_, "mine_block", ztest::signed_mine_block(validator_, kSecret))["result"]["status"], "mined");
  }

  ztest::TempDir dir_;
  std::string validator_, wallet_;
  std::uint64_t nonce_ = 0;
  std::unique_ptr<NodeProcess> primary_, relay_, desktop_;
  ztest::HttpResponse last_answer_;  // the last answer a write got
};

TEST_F(PrimaryAndRelays, EveryKindOfWriteAtARelayLandsOnceOnThePrimary) {
  // The vesting claim first (the first produced block would claim it itself);
  // the primary's next block carries it.
  EXPECT_EQ(rpc_at(*relay_, "trigger_vesting_claim", "[]", 0)["result"]["success"], true);
  mine_at_primary(3);

  EXPECT_EQ(transfer_at(*relay_, kReceiverA, "1000000000000000000")["result"]["status"], "confirmed");
  EXPECT_EQ(transfer_at(*desktop_, kReceiverB, "2000000000000000000")["result"]["status"], "confirmed");
  EXPECT_EQ(transfer_at(*relay_, wallet_, "1000000000000000000")["result"]["status"], "confirmed");

  const ztest::ScriptRun raw =
      ztest::run_node_script(std::string(ZANVO_SOURCE_DIR) + "/node/tests/e2e_eth/raw_signer.mjs", kWalletSecret);
  ASSERT_EQ(raw.status, 0) << raw.out;
  const std::string raw_tx = ztest::split_lines(raw.out).at(1);
  const json sent = rpc_at(*desktop_, "eth_sendRawTransaction", json::array({raw_tx}).dump());
  EXPECT_TRUE(sent.contains("result")) << sent.dump();

  EXPECT_EQ(rpc_at(*relay_, "faucet_claim", json{{"address", kFaucetUser}}.dump())["result"]["success"], true);

  const json promo = write_at(*desktop_, "promotional registration", [&] { return desktop_->post("/api/promo/register", "{}"); });
  ASSERT_EQ(promo["success"], true) << promo.dump();
  EXPECT_EQ(last_answer_.headers["cache-control"], "no-store") << "the answer holds a new secret key";
  const std::string promo_address = promo["address"];

  const json rest_tx = json::parse(ztest::signer(fmt::format("transfer {} {} 1500000000000000000 150000000000000 0",
                                                               kSecret, kReceiverC)));
  const json rest_sent = write_at(*relay_, "REST send", [&] {
    return relay_->post("/api/wallet/send-transaction",
                        json{{"from", validator_}, {"to", kReceiverC}, {"amount", 1.5}, {"signature", rest_tx["signature"]}}.dump());
  });
  EXPECT_EQ(rest_sent["success"], true) << rest_sent.dump();

  // Every node on the same chain, with the same state.
  const Tip tip = tip_of(*primary_);
  for (NodeProcess* r : {relay_.get(), desktop_.get()})
    EXPECT_TRUE(ztest::eventually([&] { return tip_of(*r) == tip; }, 30s)) << r->stdout_text() << r->stderr_text();
  // Each credit applied once.
  EXPECT_EQ(balance(*primary_, kReceiverA), "999900000000000000");
  EXPECT_EQ(balance(*primary_, kReceiverB), "1999800000000000000");
  EXPECT_EQ(balance(*primary_, kReceiverC), "1499850000000000000");
  EXPECT_EQ(balance(*primary_, kRawReceiver), "99990000000000000");
  for (const std::string& address :
       {validator_, wallet_, kReceiverA, kReceiverB, kReceiverC, kFaucetUser, kRawReceiver, promo_address,
        std::string("zPub0000000000000000000000000000000000000001"),
        std::string("zPub0000000000000000000000000000000000000002"),
        std::string("zPub0000000000000000000000000000000000000003")})
    for (NodeProcess* r : {relay_.get(), desktop_.get()}) EXPECT_EQ(balance(*r, address), balance(*primary_, address)) << address;
  for (NodeProcess* r : {relay_.get(), desktop_.get()}) {
    EXPECT_EQ(call(*r, "get_chain_info", "[]")["result"]["accounts"],
              call(*primary_, "get_chain_info", "[]")["result"]["accounts"]);
    // No relay ever made a block of its own, so none left the network.
    EXPECT_EQ(ztest::answer_json(r->get("/api/fork/count").body)["count"], 0) << r->stderr_text();
  }
}

TEST_F(PrimaryAndRelays, WithThePrimaryGoneAWriteIsRefusedAndChangesNothing) {
  mine_at_primary(1);
  const Tip tip = tip_of(*primary_);
  for (NodeProcess* r : {relay_.get(), desktop_.get()}) ASSERT_TRUE(ztest::eventually([&] { return tip_of(*r) == tip; }));
  const std::string before = balance(*relay_, validator_);
  primary_->kill();

  const auto refused = relay_->post(
      "/jsonrpc", ztest::rpc_request("submit_transaction",
                                     ztest::signer(fmt::format("transfer {} {} 1000 1000 1", kSecret, kReceiverA))));
  EXPECT_EQ(refused.status, 503) << refused.body;
  const json answer = ztest::answer_json(refused.body);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["error"]["code"], -32000);
  const std::string text = answer["error"]["message"];
  EXPECT_NE(text.find("Write not applied: the primary node " + primary_->base_url() + " cannot be reached"),
            std::string::npos)
      << text;

  const auto rest = desktop_->post("/api/faucet", json{{"address", kFaucetUser}}.dump());
  EXPECT_EQ(rest.status, 503) << rest.body;
  EXPECT_NE(ztest::answer_json(rest.body)["error"].get<std::string>().find(primary_->base_url()), std::string::npos);

  // Nothing changed, and reads are still answered.
  for (NodeProcess* r : {relay_.get(), desktop_.get()}) {
    EXPECT_EQ(tip_of(*r), tip);
    EXPECT_EQ(balance(*r, kFaucetUser), "0");
    EXPECT_EQ(r->get("/health").status, 200);
  }
  EXPECT_EQ(balance(*relay_, validator_), before);
}

}  // namespace
