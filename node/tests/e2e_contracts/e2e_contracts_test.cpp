// The built-in contracts on the real node: the "evm_state" document a restart
// reads back, the zWBTC mint open only to the chain's minters, and a node killed
// right after wallet transactions that wrap, mint, swap, add and remove
// liquidity and unwrap, whose every read answers as before once it starts again.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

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

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kWzanvo = "0x0000000000000000000000000000000000001001";
const std::string kRouter = "0x0000000000000000000000000000000000001002";
const std::string kZwbtc = "0x0000000000000000000000000000000000001003";
const std::string kOther = "0x00000000000000000000000000000000000000aa";

// Runs the wallet script over a list of jobs; one output line per job.
std::vector<std::string> wallet(const json& jobs, const std::filesystem::path& dir) {
  const auto file = dir / "wallet_jobs.json";
  std::ofstream(file) << jobs.dump();
  const auto run = ztest::run_node_script(std::string(ZANVO_SOURCE_DIR) + "/node/tests/e2e_contracts/wallet.mjs",
                                          shell_quote(file.string()));
  EXPECT_EQ(run.status, 0) << run.out;
  std::vector<std::string> lines = ztest::split_lines(run.out);
  EXPECT_EQ(lines.size(), jobs.size()) << run.out;
  lines.resize(jobs.size());
  return lines;
}

// A producing node whose validator key the test holds; production waits far
// beyond the test, so only the test's requests add blocks.
class ContractsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    validator_ = signer("address " + kSecret);
    ASSERT_EQ(validator_.size(), 44u) << validator_;
    evm_address_ = "0x" + validator_.substr(4);
    dir_ = std::make_unique<ztest::TempDir>();
    options_ = ztest::validator_node_options(dir_->path(), validator_, kSecret);
    options_.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"}};
    options_.env.insert(extra_env_.begin(), extra_env_.end());
    ASSERT_NO_FATAL_FAILURE(start());
  }

  void start() {
    node_.reset();
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }

  json call(const std::string& method, const std::string& params) { return ztest::rpc_call(*node_, method, params); }

  void mine() {
    ASSERT_EQ(call("mine_block", ztest::signed_mine_block(validator_, kSecret))["result"]["status"], "mined");
  }

  // Wallet transactions, each answered as done before the next; their hashes.
  std::vector<std::string> send_all(const json& transactions) {
    json jobs = json::array();
    for (const auto& t : transactions)
      jobs.push_back({{"raw", kSecret}, {"nonce", nonce_++}, {"to", t[0]}, {"value", t[1]}, {"signature", t[2]},
                      {"args", t[3]}});
    std::vector<std::string> hashes;
    const auto raws = wallet(jobs, dir_->path());
    for (std::size_t i = 0; i < raws.size(); ++i) {
      const json answer = call("eth_sendRawTransaction", json::array({raws[i]}).dump());
      EXPECT_TRUE(answer.contains("result")) << transactions[i][2] << ": " << answer.dump();
      hashes.push_back(answer.value("result", ""));
      const json receipt = call("eth_getTransactionReceipt", json::array({hashes.back()}).dump());
      EXPECT_EQ(receipt["result"]["status"], "0x1") << transactions[i][2] << ": " << receipt.dump();
    }
    return hashes;
  }

  // Call data for read-only calls: [signature, args, selector or ""]. A
  // selector replaces the encoded one (getReserves takes two addresses under
  // the selector of its signature without parameters).
  std::vector<std::string> encode_all(const json& reads) {
    json jobs = json::array();
    for (const auto& r : reads) jobs.push_back({{"encode", r[0]}, {"args", r[1]}});
    std::vector<std::string> data = wallet(jobs, dir_->path());
    for (std::size_t i = 0; i < data.size(); ++i)
      if (const std::string selector = reads[i][2]; !selector.empty()) data[i].replace(2, 8, selector);
    return data;
  }

  std::string eth_call(const std::string& to, const std::string& data) {
    return call("eth_call", json::array({json{{"from", evm_address_}, {"to", to}, {"data", data}}, "latest"}).dump())
        .dump();
  }

  std::string validator_, evm_address_;
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<ztest::TempDir> dir_;
  NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
  std::uint64_t nonce_ = 0;
};

TEST_F(ContractsNode, OneTransferThenRestartLoadsTheBuiltInAccounts) {
  ASSERT_NO_FATAL_FAILURE(mine());
  const std::string transfer = signer(
      fmt::format("transfer {} zPub00000000000000000000000000000000000000aa 1000000000000000000 1000 1", kSecret));
  ASSERT_TRUE(call("submit_transaction", transfer).contains("result"));
  ASSERT_TRUE(node_->stop().has_value());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(node_->wait_for_stdout("✅ EVM state loaded: 3 accounts, 0 storage slots, 0 receipts", 5s))
      << node_->stdout_text();
}

TEST_F(ContractsNode, MintIsRefusedWhenNoMinterIsConfigured) {
  const auto data = encode_all(json::array({{"mint(address,uint256)", {evm_address_, "1"}, ""},
                                            {"totalSupply()", json::array(), ""}}));
  EXPECT_EQ(json::parse(eth_call(kZwbtc, data[0]))["error"]["message"],
            "execution reverted: zWBTC: caller is not authorised to mint");
  EXPECT_EQ(json::parse(eth_call(kZwbtc, data[1]))["result"], "0x" + std::string(64, '0'));
}

// Who may mint is a rule of the chain, the same on every node: a node's
// environment cannot name a minter (it once could, and split the chain).
class MinterEnvironmentNode : public ContractsNode {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    extra_env_ = {{"ZWBTC_MINTERS", signer("address " + kSecret)}};
    ContractsNode::SetUp();
  }
};

TEST_F(MinterEnvironmentNode, MintStaysRefusedAndIsSealedAsAFailure) {
  ASSERT_NO_FATAL_FAILURE(mine());
  const std::string raw = wallet(json::array({{{"raw", kSecret}, {"nonce", 0}, {"to", kZwbtc}, {"value", "0"},
                                               {"signature", "mint(address,uint256)"}, {"args", {kOther, "5"}}}}),
                                 dir_->path())[0];
  const json sent = call("eth_sendRawTransaction", json::array({raw}).dump());
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  const json receipt = call("eth_getTransactionReceipt", json::array({sent["result"]}).dump());
  EXPECT_EQ(receipt["result"]["status"], "0x0") << receipt.dump();
  const auto data = encode_all(json::array({{"totalSupply()", json::array(), ""}}));
  EXPECT_EQ(json::parse(eth_call(kZwbtc, data[0]))["result"], "0x" + std::string(64, '0'));
}

// Wallet transactions on the pools, then a kill: every read answers as before
// once the node starts again. No key mints zWBTC on this chain, so the pool
// pairs WZANVO with itself.
TEST_F(ContractsNode, KilledAfterPoolTradesAnswersAsBefore) {
  ASSERT_NO_FATAL_FAILURE(mine());
  const std::string one = "1000000000000000000", tenth = "100000000000000000";
  const std::string add = "addLiquidity(address,address,uint256,uint256,uint256,uint256,address,uint256)";
  const std::string swap = "swapExactTokensForTokens(uint256,uint256,address[],address,uint256)";
  const std::string remove = "removeLiquidity(address,address,uint256,uint256,uint256,address,uint256)";
  struct Case {
    const char* name;
    json transactions;               // [to, value, signature, args]
    json reads;                      // [signature, args, selector or ""], one per target
    std::vector<std::string> targets;
    std::map<std::size_t, std::string> results;  // read index → its exact result
    std::size_t removable;           // the read removing every share; the one after it asks one more
    std::size_t logs;                // in the case's receipts
  };
  // ⌊√(1e18·2e18)⌋ shares in each pool, less what was removed.
  const Case cases[] = {
      {"WZANVO paired with itself, liquidity partly removed",
       json::array({
           {kWzanvo, "5" + one.substr(1), "deposit()", json::array()},
           {kWzanvo, "0", "approve(address,uint256)", {kOther, "7"}},
           {kRouter, "0", add, {kWzanvo, kWzanvo, one, "2" + one.substr(1), "0", "0", evm_address_, "0"}},
           {kRouter, "0", swap, {tenth, "0", {kWzanvo, kWzanvo}, evm_address_, "0"}},
           {kRouter, tenth, "swapExactETHForTokens(uint256,address[],address,uint256)",
            {"0", {kWzanvo, kWzanvo}, evm_address_, "0"}},
           {kWzanvo, "0", "withdraw(uint256)", {tenth}},
           {kRouter, "0", remove, {kWzanvo, kWzanvo, tenth, "0", "0", evm_address_, "0"}},
       }),
       json::array({
           {"balanceOf(address)", {evm_address_}, ""},
           {"balanceOf(address)", {kRouter}, ""},
           {"totalSupply()", json::array(), ""},
           {"allowance(address,address)", {evm_address_, kOther}, ""},
           {"getReserves(address,address)", {kWzanvo, kWzanvo}, "0902f1ac"},
           {remove, {kWzanvo, kWzanvo, "1314213562373095048", "0", "0", evm_address_, "0"}, ""},
           {remove, {kWzanvo, kWzanvo, "1314213562373095049", "0", "0", evm_address_, "0"}, ""},
       }),
       {kWzanvo, kWzanvo, kWzanvo, kWzanvo, kRouter, kRouter, kRouter},
       {},
       5,
       7},  // deposit 2, approve 1, Mint 1, Swap 1, withdraw 2
  };
  std::size_t logs_held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> hashes = send_all(c.transactions);
    ASSERT_EQ(hashes.size(), c.transactions.size());
    const std::vector<std::string> data = encode_all(c.reads);
    ASSERT_EQ(data.size(), c.targets.size());
    auto answers = [&] {
      std::vector<std::string> out;
      for (std::size_t i = 0; i < data.size(); ++i) out.push_back(eth_call(c.targets[i], data[i]));
      for (const auto& hash : hashes) out.push_back(call("eth_getTransactionReceipt", json::array({hash}).dump()).dump());
      out.push_back(call("eth_getLogs", R"([{"fromBlock":"0x0","toBlock":"latest"}])").dump());
      out.push_back(call("get_account_balance", R"({"address":")" + validator_ + R"("})").dump());
      return out;
    };
    const std::vector<std::string> before = answers();
    for (const auto& [read, result] : c.results) EXPECT_EQ(json::parse(before[read])["result"], result) << before[read];
    // All the shares can be taken out, one more cannot.
    EXPECT_TRUE(json::parse(before[c.removable]).contains("result")) << before[c.removable];
    EXPECT_EQ(json::parse(before[c.removable + 1])["error"]["code"], 3) << before[c.removable + 1];
    // Each receipt's logs once.
    std::size_t receipt_logs = 0;
    for (std::size_t i = 0; i < hashes.size(); ++i) receipt_logs += json::parse(before[data.size() + i])["result"]["logs"].size();
    EXPECT_EQ(receipt_logs, c.logs);
    logs_held += c.logs;
    EXPECT_EQ(json::parse(before[before.size() - 2])["result"].size(), logs_held) << before[before.size() - 2];

    node_->kill();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<std::string> after = answers();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "read " << i;
  }
}

}  // namespace
