// Ethereum client libraries, from npm and on their default settings, against
// the real node on the test network: reads, a wallet's transfer, a contract
// deployed and called through the wallet, and the same state after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using ztest::shell_quote;
using ztest::signer;

const std::string kValidatorSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kWalletSecret = "8da4ef21b864d2cc526dbdb2a120bd2874c36c9d0a1fb7f8c63d7f7a8b41de8f";

using ztest::ScriptRun;

ScriptRun run_script(const std::string& name, const std::string& args) {
  return ztest::run_node_script(std::string(ZANVO_SOURCE_DIR) + "/node/tests/e2e_eth/" + name, args + " 2>&1");
}

// Every check line a script printed passed, and it ran to its end.
void expect_all_pass(const ScriptRun& run) {
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\nDONE"), std::string::npos) << run.out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("FAIL")) << line;
}

// A test-network node whose validator key the test holds; blocks come only
// from the test's requests.
class EthClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    validator_ = signer("address " + kValidatorSecret);
    ASSERT_EQ(validator_.size(), 44u) << validator_;
    dir_ = std::make_unique<ztest::TempDir>();
    options_ = ztest::validator_node_options(dir_->path(), validator_, kValidatorSecret, {.network = "Testnet"});
    options_.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"}, {"NETWORK", "testnet"}};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(fund_wallet());
  }

  void start() {
    node_.reset();
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }

  json call(const std::string& method, const std::string& params) { return ztest::rpc_call(*node_, method, params); }

  // The validator mines a block for its reward, then pays the wallet with a native transfer.
  void fund_wallet() {
    ASSERT_EQ(call("mine_block", ztest::signed_mine_block(validator_, kValidatorSecret))["result"]["status"], "mined");
    wallet_ = signer("address " + kWalletSecret);
    const std::string transfer =
        signer(fmt::format("transfer {} {} 100000000000000000000 1000 1", kValidatorSecret, wallet_));
    ASSERT_TRUE(call("submit_transaction", transfer).contains("result"));
  }

  std::string url() const { return node_->base_url() + "/jsonrpc"; }

  std::string validator_, wallet_;
  std::unique_ptr<ztest::TempDir> dir_;
  NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
};

// ethers, then each Ethereum answer against the execution API's schemas, then a restart.
TEST_F(EthClients, EthersWalletTransferAndContractThenRestart) {
  const ScriptRun run = run_script("ethers_client.mjs", url() + " " + kWalletSecret + " wallet");
  expect_all_pass(run);
  if (HasFailure()) ADD_FAILURE() << node_->stdout_text();
  const auto at = run.out.find("CONTRACT ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string contract = run.out.substr(at + 9, 42);
  // The newest block now holds a wallet's contract call with a stored receipt, and there are logs.
  expect_all_pass(run_script("openrpc_check.mjs", url() + " 0x" + wallet_.substr(4)));

  // Everything an Ethereum client sees is the same after the store is replayed.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"eth_blockNumber", "[]"},
      {"eth_getCode", "[\"" + contract + "\"]"},
      {"eth_getLogs", "[{\"fromBlock\":\"earliest\"}]"},
      {"eth_getTransactionCount", "[\"0x" + wallet_.substr(4) + "\"]"},
      {"eth_getBalance", "[\"0x" + wallet_.substr(4) + "\"]"},
      {"get_chain_info", "[]"},
  };
  std::vector<json> before;
  for (const auto& [method, params] : reads) before.push_back(call(method, params));
  ASSERT_TRUE(node_->stop().has_value());
  ASSERT_NO_FATAL_FAILURE(start());
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(call(reads[i].first, reads[i].second), before[i]) << reads[i].first;
}

// ethers, web3.js and viem on their defaults pay, deploy, write, wrap and
// unwrap, and pay with an access list, each checked to the wei against its
// receipt; a relay catching up from this node then agrees with it on every
// balance and receipt, the block the EVM saw and a refused zWBTC mint included.
TEST_F(EthClients, LibrariesOnTheirDefaultsThenACatchingUpRelayAgrees) {
  ZTEST_REQUIRE(std::filesystem::exists(std::string(ZANVO_SOURCE_DIR) + "/node_modules/web3/package.json"),
                "node_modules/web3 is missing: run npm install at the project root");
  const std::vector<std::pair<std::string, std::string>> clients = {
      {"ethers", "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d"},
      {"web3", "5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a"},
      {"viem", "7c852118294e51e653712a81e05800f419141751be58f605c371e15141b007a6"},
  };
  std::vector<std::string> addresses = {validator_, wallet_};
  int nonce = 1;
  for (const auto& [name, secret] : clients) {
    addresses.push_back(signer("address " + secret));
    const std::string transfer =
        signer(fmt::format("transfer {} {} 50000000000000000000 1000 {}", kValidatorSecret, addresses.back(), ++nonce));
    ASSERT_TRUE(call("submit_transaction", transfer).contains("result"));
  }
  for (const auto& [name, secret] : clients) expect_all_pass(run_script("clients_defaults.mjs", url() + " " + secret + " " + name));
  const ScriptRun sealed = run_script("sealed_block.mjs", url() + " " + kWalletSecret);
  ASSERT_EQ(sealed.status, 0) << sealed.out;
  const auto probe_at = sealed.out.find("PROBE "), mint_at = sealed.out.find("MINT ");
  ASSERT_NE(probe_at, std::string::npos) << sealed.out;
  ASSERT_NE(mint_at, std::string::npos) << sealed.out;
  const std::string probe = sealed.out.substr(probe_at + 6, 66), mint = sealed.out.substr(mint_at + 5, 66);

  const json probe_receipt = call("eth_getTransactionReceipt", "[\"" + probe + "\"]")["result"];
  ASSERT_EQ(probe_receipt["logs"].size(), 1u) << probe_receipt.dump();
  const json block = call("eth_getBlockByNumber", "[" + probe_receipt["blockNumber"].dump() + ", false]")["result"];
  auto word = [](const json& quantity) { return fmt::format("{:0>64}", quantity.get<std::string>().substr(2)); };
  EXPECT_EQ(probe_receipt["logs"][0]["data"], "0x" + word(json("0x52736852")) + word(block["number"]) +
                                                  word(block["timestamp"]) + word(json("0x3b9aca00")));
  EXPECT_EQ(call("eth_getTransactionReceipt", "[\"" + mint + "\"]")["result"]["status"], "0x0");
  // A produced block's state root covers every balance above: the relay takes it only if it agrees.
  ASSERT_EQ(call("mine_block", ztest::signed_mine_block(validator_, kValidatorSecret))["result"]["status"], "mined");

  ztest::TempDir relay_dir;
  NodeOptions relay_options;
  relay_options.data_dir = relay_dir.path() / "data";
  relay_options.env = {{"SEED_PEERS", node_->base_url()}, {"PRIMARY_NODE_URL", node_->base_url()}, {"NETWORK", "testnet"}};
  NodeProcess relay(relay_options);
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  auto relay_call = [&](const std::string& method, const std::string& params) { return ztest::rpc_call(relay, method, params); };
  const json tip = call("get_latest_block", "[]")["result"];
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (relay_call("get_latest_block", "[]")["result"].value("hash", "") != tip["hash"] &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_EQ(relay_call("get_latest_block", "[]")["result"], tip) << relay.stderr_text();
  std::vector<std::string> hashes = {probe, mint};
  for (const auto& address : addresses)
    EXPECT_EQ(relay_call("get_account_balance", R"({"address":")" + address + R"("})"),
              call("get_account_balance", R"({"address":")" + address + R"("})"))
        << address;
  for (const std::string address : {"0x0000000000000000000000000000000000001001", "0x7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a"})
    EXPECT_EQ(relay_call("eth_getBalance", "[\"" + address + "\"]"), call("eth_getBalance", "[\"" + address + "\"]"));
  for (const auto& hash : hashes)
    EXPECT_EQ(relay_call("eth_getTransactionReceipt", "[\"" + hash + "\"]"), call("eth_getTransactionReceipt", "[\"" + hash + "\"]"));
  EXPECT_EQ(relay_call("eth_getLogs", R"([{"fromBlock":"0x0"}])"), call("eth_getLogs", R"([{"fromBlock":"0x0"}])"));
}

// Reverts of calls and estimates as ethers decodes them, and estimates that suffice.
TEST_F(EthClients, CallRevertsAndEstimatesThroughEthers) {
  expect_all_pass(run_script("call_answers.mjs", url() + " " + kWalletSecret));
}

// Calls anyone may send run beside the chain, not under its lock: payments
// are answered while calls are held where they run.
TEST_F(EthClients, PaymentsAreAnsweredWhileCallsRun) {
  const std::string hold = (dir_->path() / "calls.hold").string();
  options_.env["ZANVO_TEST_CALL_HOLD_FILE"] = hold;
  // Held calls end when the test lets them go, not at a time limit.
  options_.env["ZANVO_TEST_CALL_TIME_LIMIT_MS"] = "3600000";
  ASSERT_NO_FATAL_FAILURE(start());
  const ScriptRun run = run_script("calls_beside_transfers.mjs", url() + " " + kWalletSecret + " " + shell_quote(hold));
  expect_all_pass(run);
  std::cout << run.out;
}

// A deployless read, reads under state overrides, and native transfers to a
// vault whose receive runs and to a token without receive, through viem.
TEST_F(EthClients, ViemCreationAndOverrideReadsBesideNativePaymentsToContracts) {
  ZTEST_REQUIRE(std::filesystem::exists(std::string(ZANVO_SOURCE_DIR) + "/node_modules/viem/package.json"),
                "node_modules/viem is missing: run npm install at the project root");
  expect_all_pass(run_script("viem_contract_payments.mjs", url() + " " + kWalletSecret));
}

TEST_F(EthClients, ViemReadsAndTransfer) {
  expect_all_pass(run_script("viem_client.mjs", url() + " " + kWalletSecret));
}

// Log queries, blooms, finality tags and old-block reads, with ethers and viem.
TEST_F(EthClients, LogFiltersBloomsAndBlockTags) {
  ZTEST_REQUIRE(std::filesystem::exists(std::string(ZANVO_SOURCE_DIR) + "/node_modules/viem/package.json"),
                "node_modules/viem is missing: run npm install at the project root");
  expect_all_pass(run_script("logs_client.mjs", url() + " " + kWalletSecret));
}

// Read at a receipt's block after twenty more blocks, then after it left the window.
TEST_F(EthClients, ReadsAtAReceiptsBlockAnswerTheStateAfterIt) {
  options_.env["ZANVO_TEST_BLOCK_WINDOW"] = "25";
  ASSERT_NO_FATAL_FAILURE(start());
  expect_all_pass(run_script("state_at_blocks.mjs", url() + " " + kWalletSecret));
}

// A call's receipt, logs, block and slot, once older than the window and its
// slot no longer held in memory, answer as when new, and again after a restart.
TEST_F(EthClients, ReceiptsLogsAndSlotsOlderThanTheWindowAnswerAsWhenNew) {
  options_.env["ZANVO_TEST_BLOCK_WINDOW"] = "25";
  options_.env["ZANVO_TEST_HELD_SLOTS"] = "2";
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string saved = (dir_->path() / "old_answers.json").string();
  expect_all_pass(run_script("old_receipts.mjs", url() + " " + kWalletSecret + " " + shell_quote(saved)));
  ASSERT_NO_FATAL_FAILURE(start());
  expect_all_pass(run_script("old_receipts.mjs", url() + " " + kWalletSecret + " " + shell_quote(saved)));
}

TEST_F(EthClients, RefusedRawTransactionsChangeNothing) {
  const std::string wallet_evm = "0x" + wallet_.substr(4);
  const json balance = call("eth_getBalance", "[\"" + wallet_evm + "\"]");
  const json height = call("eth_blockNumber", "[]");
  // Signed by the wallet: a 19-byte receiver, then a valid transfer sent twice.
  const ScriptRun signed_txs = run_script("raw_signer.mjs", kWalletSecret);
  ASSERT_EQ(signed_txs.status, 0) << signed_txs.out;
  std::istringstream lines(signed_txs.out);
  std::string short_to, good, high_s;
  std::getline(lines, short_to);
  std::getline(lines, good);
  std::getline(lines, high_s);
  EXPECT_EQ(call("eth_sendRawTransaction", "[\"" + short_to + "\"]")["error"]["message"],
            "Invalid params: 'to' must be 20 bytes");
  EXPECT_EQ(call("eth_sendRawTransaction", "[\"" + high_s + "\"]")["error"]["message"],
            "Signature recovery failed: Invalid signature: non-canonical s");
  EXPECT_EQ(call("eth_getBalance", "[\"" + wallet_evm + "\"]"), balance);
  EXPECT_EQ(call("eth_blockNumber", "[]"), height);
  ASSERT_TRUE(call("eth_sendRawTransaction", "[\"" + good + "\"]").contains("result"));
  const json after = call("eth_getBalance", "[\"" + wallet_evm + "\"]");
  EXPECT_EQ(call("eth_sendRawTransaction", "[\"" + good + "\"]")["error"]["message"], "already known");
  EXPECT_EQ(call("eth_sendRawTransaction", "[\"" + good + "00\"]")["error"]["message"],
            "RLP decode error: RLP list decode: Trailing bytes after the transaction");
  EXPECT_EQ(call("eth_getBalance", "[\"" + wallet_evm + "\"]"), after);
}

TEST_F(EthClients, BuiltInContractsThroughEthers) {
  expect_all_pass(run_script("ethers_client.mjs", url() + " " + kWalletSecret + " builtins"));
}

}  // namespace
