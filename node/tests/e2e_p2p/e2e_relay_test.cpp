// One writing node and its relays, real processes on loopback: every kind of
// write made at a relay lands once on the primary, and every node ends on the
// same chain; with the primary gone, a relay refuses writes and changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"
#include "ztypes/amount_codec.hpp"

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
    primary_options_ = ztest::validator_node_options(dir_.path(), validator_, kSecret);
    primary_options_.env = {{"NETWORK", "testnet"}, {"ZANVO_TEST_INITIAL_WAIT_MS", "600000"}};
    primary_ = std::make_unique<NodeProcess>(primary_options_);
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
  // a record the primary's next block carries). An answer that says it is
  // not in sync (the relay's wait for the block ran out, as it may on a busy
  // machine) is followed by the block all the same.
  // A write whose records the primary's next block carries (a vesting claim,
  // a stake) is answered once that block is made and has reached the relay:
  // the block is made once `taken_at_primary` shows the primary holds the
  // record, and until then the relay has not answered in sync.
  json write_at(const NodeProcess& relay, const std::string& what, const std::function<ztest::HttpResponse()>& send,
                std::uint64_t blocks = 1, const std::function<bool()>& taken_at_primary = {}) {
    const Tip before = tip_of(*primary_);
    auto sent = std::async(std::launch::async, send);
    if (taken_at_primary) {
      EXPECT_TRUE(eventually(taken_at_primary, 120s)) << what << ": never reached the primary";
      if (sent.wait_for(0s) == std::future_status::ready) {
        const ztest::HttpResponse early = sent.get();
        EXPECT_EQ(synced_of(early), "false") << what << ": answered in sync before its block was made";
        sent = std::async(std::launch::deferred, [early] { return early; });
      }
      mine_at_primary(1);
    }
    const ztest::HttpResponse r = sent.get();
    last_answer_ = r;
    EXPECT_EQ(r.status, 200) << what << ": " << r.body << r.error;
    const std::string synced = synced_of(r);
    EXPECT_TRUE(synced == "true" || synced == "false") << what << ": " << synced;
    const Tip after = tip_of(*primary_);
    EXPECT_EQ(after.height, before.height + blocks) << what << " sealed once on the primary: " << r.body;
    if (synced == "true") {
      EXPECT_EQ(tip_of(relay), after) << what << ": answered in sync before the relay held the block";
    } else {
      std::printf("%s: answered after the relay's wait, not in sync\n", what.c_str());
      EXPECT_TRUE(eventually([&] { return tip_of(relay) == after; }, 120s)) << what << ": the relay never held the block";
    }
    return ztest::answer_json(r.body);
  }
  json rpc_at(const NodeProcess& relay, const std::string& method, const std::string& params, std::uint64_t blocks = 1,
              const std::function<bool()>& taken_at_primary = {}) {
    return write_at(
        relay, method, [&] { return relay.post("/jsonrpc", ztest::rpc_request(method, params), "application/json", 120s); },
        blocks, taken_at_primary);
  }
  static std::string synced_of(const ztest::HttpResponse& r) {
    return r.headers.count("x-zanvo-relay-synced") ? r.headers.at("x-zanvo-relay-synced") : "";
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
  NodeOptions primary_options_;
  std::string validator_, wallet_;
  std::uint64_t nonce_ = 0;
  std::unique_ptr<NodeProcess> primary_, relay_, desktop_;
  ztest::HttpResponse last_answer_;  // the last answer a write got
};

TEST_F(PrimaryAndRelays, EveryKindOfWriteAtARelayLandsOnceOnThePrimary) {
  // The vesting claim first (the first produced block would claim it itself);
  // the primary's next block carries it, and the answer waits for it.
  EXPECT_EQ(rpc_at(*relay_, "trigger_vesting_claim", "[]", 1,
                   [&] { return primary_->stdout_text().find("🔓 Trigger vesting") != std::string::npos; })["result"]["success"],
            true);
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

  const json promo = write_at(*desktop_, "promotional registration",
                              [&] { return desktop_->post("/api/promo/register", "{}", "application/json", 120s); });
  ASSERT_EQ(promo["success"], true) << promo.dump();
  EXPECT_EQ(last_answer_.headers["cache-control"], "no-store") << "the answer holds a new secret key";
  const std::string promo_address = promo["address"];

  const json rest_tx = json::parse(ztest::signer(fmt::format("transfer {} {} 1500000000000000000 150000000000000 0",
                                                               kSecret, kReceiverC)));
  const json rest_sent = write_at(*relay_, "REST send", [&] {
    return relay_->post("/api/wallet/send-transaction",
                        json{{"from", validator_}, {"to", kReceiverC}, {"amount", 1.5}, {"signature", rest_tx["signature"]}}.dump(),
                        "application/json", 120s);
  });
  EXPECT_EQ(rest_sent["success"], true) << rest_sent.dump();

  // Every node on the same chain, with the same state.
  const Tip tip = tip_of(*primary_);
  for (NodeProcess* r : {relay_.get(), desktop_.get()})
    EXPECT_TRUE(ztest::eventually([&] { return tip_of(*r) == tip; }, 120s)) << r->stdout_text() << r->stderr_text();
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

// A registration signed with the client's own key, sent three times through a
// relay (a client retrying after answers it lost): one account, one bonus.
TEST_F(PrimaryAndRelays, ASignedPromotionalRegistrationSentThreeTimesAppliesOnce) {
  const std::string secret = "5c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362311";
  const std::string address = ztest::signer("address " + secret);
  const std::string signature =
      ztest::signer("sign-text " + secret + " " + ztest::shell_quote("POST /api/promo/register:[\"" + address + "\"]"));
  const std::string body = json{{"source", "qr"}, {"address", address}, {"signature", signature}}.dump();
  const std::string treasury = "zPub0000000000000000000000000000000000000001";
  const auto treasury_before = ztypes::parse_amount_text(balance(*primary_, treasury).get<std::string>());
  const Tip before = tip_of(*primary_);
  std::vector<json> answers;
  for (int i = 0; i < 3; ++i) {
    const auto r = relay_->post("/api/promo/register", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.count("x-zanvo-relay-synced") ? r.headers.at("x-zanvo-relay-synced") : "", "true");
    answers.push_back(ztest::answer_json(r.body));
  }
  EXPECT_EQ(answers[0]["success"], true) << answers[0].dump();
  EXPECT_EQ(answers[0]["address"], address);
  EXPECT_FALSE(answers[0].contains("private_key"));
  for (int i : {1, 2}) EXPECT_EQ(answers[i]["error"], "Ce compte a déjà un bonus promotionnel") << answers[i].dump();
  EXPECT_EQ(tip_of(*primary_).height, before.height + 1) << "one block, one bonus";
  EXPECT_EQ(balance(*primary_, address), "1000000000000000000");
  EXPECT_EQ(*ztypes::parse_amount_text(balance(*primary_, treasury).get<std::string>()),
            *treasury_before - ztypes::kUnitsPerCoin);
  EXPECT_EQ(balance(*relay_, address), balance(*primary_, address));
}

// A relay makes no block: its validator set is its primary's, learnt from
// the primary's blocks, never its own placeholder.
TEST_F(PrimaryAndRelays, ARelaysValidatorSetIsItsPrimarys) {
  mine_at_primary(2);
  const json primary_set = call(*primary_, "get_validator_set", "[]")["result"];
  ASSERT_EQ(primary_set["validators"], json::array({validator_}));
  for (NodeProcess* r : {relay_.get(), desktop_.get()}) {
    EXPECT_TRUE(eventually([&] { return call(*r, "get_validator_set", "[]")["result"] == primary_set; }, 30s))
        << call(*r, "get_validator_set", "[]").dump() << r->stdout_text();
    EXPECT_EQ(r->stdout_text().find("✅ Validator registered"), std::string::npos);
  }
  // The stake follows the primary's blocks from then on.
  mine_at_primary(2);
  const Tip tip = tip_of(*primary_);
  for (NodeProcess* r : {relay_.get(), desktop_.get()}) {
    ASSERT_TRUE(eventually([&] { return tip_of(*r) == tip; }, 30s));
    EXPECT_EQ(ztest::answer_json(r->get("/validators").body), ztest::answer_json(primary_->get("/validators").body));
  }
}

// A stake's record is carried by the primary's next block: a relay answers
// in sync only once that block is here, when the new balance shows at the
// relay too; when it does not come in time the answer says so.
TEST_F(PrimaryAndRelays, ARelayedStakeIsSyncedOnlyOnceItsRecordIsVisibleThere) {
  mine_at_primary(3);
  const std::string secret = "6c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362322";
  const std::string staker = ztest::signer("address " + secret);
  // The staker gets all the validator holds, less the transfer's fee: enough
  // for both stakes below.
  const auto held = ztypes::parse_amount_text(balance(*primary_, validator_).get<std::string>());
  ASSERT_TRUE(held && *held > 1500 * ztypes::kUnitsPerCoin + 1000) << balance(*primary_, validator_).dump();
  EXPECT_EQ(transfer_at(*relay_, staker, ztypes::amount_to_text(*held - 1000))["result"]["status"], "confirmed");
  auto coins_of = [&](const NodeProcess& node) {
    const auto parsed = ztypes::parse_amount_text(balance(node, staker).get<std::string>());
    return parsed ? *parsed : ztypes::Amount{0};
  };
  const ztypes::Amount funded = coins_of(*primary_);
  auto stake_body = [&](std::uint64_t coins) {
    const std::string units = std::to_string(coins) + "000000000000000000";
    const std::string signature =
        ztest::signer("sign-text " + secret + " " + ztest::shell_quote("stake:" + staker + ":" + units));
    return json{{"address", staker}, {"amount", coins}, {"signature", signature}}.dump();
  };
  const json staked = write_at(
      *relay_, "stake", [&] { return relay_->post("/api/wallet/stake", stake_body(1000), "application/json", 120s); }, 1,
      [&] { return coins_of(*primary_) < funded; });
  EXPECT_EQ(staked["success"], true) << staked.dump();
  // Visible at the relay the moment it answered in sync.
  const ztypes::Amount after_stake = funded - 1000 * ztypes::kUnitsPerCoin;
  if (synced_of(last_answer_) == "true") {
    EXPECT_EQ(coins_of(*relay_), after_stake);
  } else {
    EXPECT_TRUE(eventually([&] { return coins_of(*relay_) == after_stake; }, 120s));
  }
  EXPECT_EQ(coins_of(*primary_), after_stake);
  const json set = call(*relay_, "get_validator_set", "[]")["result"]["validators"];
  EXPECT_NE(std::find(set.begin(), set.end(), json(staker)), set.end()) << set.dump();

  // No block comes: after its wait the relay answers, and says it is not in sync.
  const auto r = relay_->post("/api/wallet/stake", stake_body(1500), "application/json", 30s);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.count("x-zanvo-relay-synced") ? r.headers.at("x-zanvo-relay-synced") : "", "false");
  EXPECT_EQ(coins_of(*relay_), after_stake) << "its record is not here yet";
  EXPECT_EQ(coins_of(*primary_), after_stake - 500 * ztypes::kUnitsPerCoin);
}

// Many writes in flight through one relay, as a busy desktop program sends
// them: an answer says in sync only once the relay itself shows the write
// (past the relay's wait it may say it is not), and once the primary's log holds it (the primary killed right after the
// last answer keeps every one).
TEST_F(PrimaryAndRelays, WritesInFlightThroughARelayAreAnsweredOnceTheRelayShowsThemAndSurviveAPrimaryKill) {
  mine_at_primary(3);
  constexpr int kWrites = 96;
  constexpr int kInFlight = 32;
  std::vector<std::string> receivers, bodies;
  for (int i = 0; i < kWrites; ++i) {
    receivers.push_back(fmt::format("zPub{:040x}", 0xe10000 + i));
    bodies.push_back(ztest::rpc_request("submit_transaction",
                                        signed_transfer(kSecret, receivers.back(), 1000 + i, 5000 + i)));
  }
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<int> unsynced;
  std::vector<std::thread> senders;
  for (int t = 0; t < kInFlight; ++t)
    senders.emplace_back([&] {
      for (int i = next++; i < kWrites; i = next++) {
        const auto r = relay_->post("/jsonrpc", bodies[i], "application/json", 60s);
        const json answer = ztest::answer_json(r.body);
        const bool done = r.status == 200 && answer.contains("result") && answer["result"].value("status", "") == "confirmed";
        const std::string synced = r.headers.count("x-zanvo-relay-synced") ? r.headers.at("x-zanvo-relay-synced") : "";
        // Read back at the relay the moment the answer is here.
        const json shown = balance(*relay_, receivers[i]);
        std::lock_guard lock(mu);
        if (!done) faults.push_back(fmt::format("write {} not done: {} {}", i, r.status, r.body));
        else if (synced == "true" && shown != std::to_string(1000 + i))
          faults.push_back(fmt::format("write {} answered in sync before the relay showed it: {}", i, shown.dump()));
        else if (synced != "true") unsynced.push_back(i);
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
  // An answer the relay's wait let go unsynced (a loaded machine) is allowed;
  // its write still reaches the relay.
  for (int i : unsynced)
    EXPECT_TRUE(ztest::eventually([&] { return balance(*relay_, receivers[i]) == std::to_string(1000 + i); }, 120s))
        << "write " << i << " answered unsynced never reached the relay";
  if (!unsynced.empty()) std::printf("%zu of %d writes answered after the relay's wait\n", unsynced.size(), kWrites);

  // Killed with no time to write anything more: every answered write is there.
  primary_->kill();
  primary_ = std::make_unique<NodeProcess>(primary_options_);
  ASSERT_TRUE(primary_->wait_for_health()) << primary_->stderr_text();
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(balance(*primary_, receivers[i]), std::to_string(1000 + i)) << i;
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

// The command a node's ready report prints for joining it, split as a shell
// would (empty when no such line was printed).
std::vector<std::string> printed_join_command(const NodeProcess& node) {
  const std::string mark = "   Peer  → ";
  for (const auto& line : node.stdout_lines()) {
    if (!line.starts_with(mark)) continue;
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (const char ch : line.substr(mark.size())) {
      if (ch == '"') {
        quoted = !quoted;
        any = true;
      } else if (ch == ' ' && !quoted) {
        if (any) words.push_back(std::exchange(word, {}));
        any = false;
      } else {
        word += ch;
        any = true;
      }
    }
    if (any) words.push_back(word);
    return words;
  }
  return {};
}

// A node started as the join line of a test-network node says (with its own
// ports and folder) is a relay of that node on its network: one chain id, one
// tip, no fork, and a write made at the joiner lands once on the first node,
// as does one made at the first node beside it.
TEST(JoinLine, ANodeStartedByThePrintedJoinLineIsARelayOfThatNodeOnItsNetwork) {
  // The LAN address is learnt from a loopback probe: the line names
  // 127.0.0.1, and the joiner reaches the first node over loopback alone.
  NodeProcess first(NodeOptions{.env = {{"NETWORK", "testnet"},
                                        {"ZANVO_TEST_INITIAL_WAIT_MS", "600000"},
                                        {"ZANVO_TEST_LAN_PROBE", "127.0.0.1:9"}}});
  ASSERT_TRUE(first.wait_for_health()) << first.stderr_text();
  ASSERT_TRUE(first.wait_for_stderr("[STARTUP] node fully ready")) << first.stderr_text();
  const std::vector<std::string> line = printed_join_command(first);
  ASSERT_EQ(line, (std::vector<std::string>{"zanvo-network-chain", "--network", "testnet", "--peers",
                                            first.base_url()}))
      << first.stdout_text();

  // As the line says; the harness gives it its own PORT, P2P_PORT, DATA_DIR
  // and DISABLE_UPNP, and no network of its own.
  NodeProcess joiner(NodeOptions{.args = std::vector<std::string>(line.begin() + 1, line.end())});
  ASSERT_TRUE(joiner.wait_for_health()) << joiner.stderr_text();
  ASSERT_TRUE(joiner.wait_for_stdout("🔁 Relais : les écritures sont transmises au nœud primaire (" + first.base_url() + ")"))
      << joiner.stdout_text();
  ASSERT_TRUE(joiner.wait_for_stdout("🌐 1 peer(s) en ligne", 120s)) << joiner.stdout_text();
  EXPECT_NE(joiner.stdout_text().find("ℹ️  UPnP désactivé (relay/container détecté)"), std::string::npos);
  EXPECT_EQ(call(joiner, "eth_chainId", "[]")["result"], call(first, "eth_chainId", "[]")["result"]);

  const std::string at_joiner = "zPub00000000000000000000000000000000000000e1";
  const std::string at_first = "zPub00000000000000000000000000000000000000e2";
  const std::string ten_coins = "10000000000000000000";
  const Tip before = tip_of(first);
  const auto r = joiner.post("/jsonrpc", ztest::rpc_request("faucet_claim", json{{"address", at_joiner}}.dump()),
                             "application/json", 120s);
  ASSERT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(ztest::answer_json(r.body)["result"]["success"], true) << r.body;
  EXPECT_EQ(tip_of(first).height, before.height + 1) << "the write lands once, on the first node's chain";
  EXPECT_EQ(balance(first, at_joiner), ten_coins);
  const auto mine = call(first, "faucet_claim", json{{"address", at_first}}.dump());
  EXPECT_EQ(mine["result"]["success"], true) << mine.dump();

  const Tip tip = tip_of(first);
  EXPECT_EQ(tip.height, before.height + 2);
  EXPECT_TRUE(eventually([&] { return tip_of(joiner) == tip; }, 120s)) << joiner.stdout_text() << joiner.stderr_text();
  for (const std::string& address : {at_joiner, at_first}) {
    EXPECT_EQ(balance(joiner, address), ten_coins) << address;
    EXPECT_EQ(balance(first, address), ten_coins) << address;
  }
  for (const NodeProcess* node : {&first, &joiner})
    EXPECT_EQ(ztest::answer_json(node->get("/api/fork/count").body)["count"], 0) << node->stderr_text();
}

}  // namespace
