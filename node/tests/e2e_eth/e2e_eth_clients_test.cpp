// What client libraries do on their default paths beyond a plain send, against
// the real node on the test network: event listeners and fee estimation,
// nonces sent out of order, a queued transaction across a restart, estimates
// used as gas limits, and calls that queue and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace {

using nlohmann::json;
using ztest::NodeProcess;
using ztest::signer;

const std::string kValidatorSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kWalletSecret = "0dbbe8e4ae425a6d2687f1a7e3ba17bc98c673636790f1b8ad91193c05875ef1";
// A call's time limit where only the gas is to end calls: long past any
// test, so a call on a loaded machine (at the lowest priority) still ends by
// its gas. A short one where the time limit is what ends a held call.
constexpr int kNoCallTimeLimitMs = 3'600'000;
constexpr int kShortCallTimeLimitMs = 300;

struct ScriptRun {
  int status = -1;
  std::string out;
};

// The script under a time limit: one that does not end by itself fails.
ScriptRun run_script(const std::string& name, const std::string& args, int seconds = 180) {
  ScriptRun run;
  const std::string script = std::string(ZANVO_SOURCE_DIR) + "/node/tests/e2e_eth/" + name;
  const std::string command = fmt::format("timeout {} node {} {} 2>&1", seconds, ztest::shell_quote(script), args);
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) run.out += buf;
    run.status = ::pclose(pipe);
  }
  return run;
}

void expect_all_pass(const ScriptRun& run) {
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\nDONE"), std::string::npos) << run.out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("FAIL")) << line;
}

// A test-network node whose validator key the test holds, with a funded wallet.
class ClientPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    ZTEST_REQUIRE(std::filesystem::exists(std::string(ZANVO_SOURCE_DIR) + "/node_modules/viem/package.json"),
                  "node_modules/viem is missing: run npm install at the project root");
    ZTEST_REQUIRE(std::filesystem::exists(std::string(ZANVO_SOURCE_DIR) + "/node_modules/web3/package.json"),
                  "node_modules/web3 is missing: run npm install at the project root");
    validator_ = signer("address " + kValidatorSecret);
    dir_ = std::make_unique<ztest::TempDir>();
    options_ = ztest::validator_node_options(dir_->path(), validator_, kValidatorSecret, {.network = "Testnet"});
    options_.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"},
                    {"NETWORK", "testnet"},
                    {"ZANVO_TEST_CALL_TIME_LIMIT_MS", std::to_string(kNoCallTimeLimitMs)}};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(call("mine_block", ztest::signed_mine_block(validator_, kValidatorSecret))["result"]["status"], "mined");
    const std::string wallet = signer("address " + kWalletSecret);
    ASSERT_TRUE(call("submit_transaction",
                     signer(fmt::format("transfer {} {} 100000000000000000000 1000 1", kValidatorSecret, wallet)))
                    .contains("result"));
  }

  void start() {
    node_.reset();
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }
  json call(const std::string& method, const std::string& params) { return ztest::rpc_call(*node_, method, params); }
  std::string args(const std::string& more = "") const {
    return node_->base_url() + "/jsonrpc " + kWalletSecret + (more.empty() ? "" : " " + more);
  }

  std::string validator_;
  std::unique_ptr<ztest::TempDir> dir_;
  ztest::NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
};

// ethers' contract.on and viem's watchEvent hear an event through filters,
// removing them ends the process normally, the fee methods answer, and
// web3.js sends a payment priced from them. All that while sixteen other
// loopback addresses hold every filter the node keeps (256 each, 4,096 in
// all): what made room for the listeners of 127.0.0.1 was each time the
// first filter of the next hoarder still holding the most.
TEST_F(ClientPaths, EventListenersEndCleanlyAndFeesAnswer) {
  constexpr std::size_t kHoarders = 16, kPerHoarder = 256, kBatch = 100;
  // A JSON-RPC batch from the hoarder's own loopback address: its answers, in order.
  auto batch_from = [&](std::size_t hoarder, const std::string& method, const std::vector<json>& params) {
    json requests = json::array();
    for (std::size_t i = 0; i < params.size(); ++i)
      requests.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", method}, {"params", params[i]}});
    const auto answer = ztest::http_post_from(fmt::format("127.0.0.{}", hoarder + 2), node_->base_url() + "/jsonrpc",
                                              requests.dump());
    const json answers = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(answers.is_array() && answers.size() == params.size()) << answer.status << " " << answer.body;
    return answers.is_array() ? answers : json::array();
  };
  std::vector<std::vector<std::string>> held(kHoarders);
  for (std::size_t h = 0; h < kHoarders; ++h)
    for (std::size_t done = 0; done < kPerHoarder; done += kBatch) {
      const std::vector<json> none(std::min(kBatch, kPerHoarder - done), json::array());
      for (const json& answer : batch_from(h, "eth_newBlockFilter", none)) {
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        held[h].push_back(answer["result"]);
      }
    }

  expect_all_pass(run_script("listeners_client.mjs", args()));

  // Which filters of each hoarder went: none, or its first.
  std::size_t lost = 0;
  for (std::size_t h = 0; h < kHoarders; ++h) {
    std::vector<bool> gone;
    for (std::size_t done = 0; done < kPerHoarder; done += kBatch) {
      std::vector<json> ids;
      for (std::size_t i = done; i < std::min(done + kBatch, kPerHoarder); ++i) ids.push_back(json::array({held[h][i]}));
      for (const json& answer : batch_from(h, "eth_getFilterChanges", ids)) gone.push_back(answer.contains("error"));
    }
    const auto count = static_cast<std::size_t>(std::count(gone.begin(), gone.end(), true));
    EXPECT_TRUE(count == 0 || (count == 1 && gone.at(0))) << "hoarder " << h << " lost " << count;
    // One by one, in the order the hoarders installed theirs.
    if (count == 1) EXPECT_EQ(lost++, h) << "hoarder " << h << " lost a filter before an earlier one did";
  }
  // ethers' event filter, viem's and viem's block filter each made room.
  EXPECT_GE(lost, 3u);
  const std::string logged = node_->stdout_text() + node_->stderr_text();
  EXPECT_NE(logged.find("Filter limit reached (4096 installed)"), std::string::npos);
}

// viem's nonce manager sends 10 at once, and five sends signed n+4 … n
// arrive in that order: all seal, in nonce order.
TEST_F(ClientPaths, NoncesAheadWaitAndSealInOrder) {
  expect_all_pass(run_script("nonce_queue.mjs", args("burst")));
  expect_all_pass(run_script("nonce_queue.mjs", args("reversed")));
}

TEST_F(ClientPaths, AQueuedTransactionSurvivesARestart) {
  const ScriptRun queued = run_script("nonce_queue.mjs", args("queue"));
  expect_all_pass(queued);
  const auto at = queued.out.find("QUEUED ");
  ASSERT_NE(at, std::string::npos) << queued.out;
  const std::string hash = queued.out.substr(at + 7, 66);
  ASSERT_TRUE(node_->stop().has_value());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(node_->stdout_text().find("Wallet transactions waiting for their nonce, restored: 1"), std::string::npos)
      << node_->stdout_text();
  expect_all_pass(run_script("nonce_queue.mjs", args("fill " + hash)));
}

// ethers' estimate, used as the gas limit, holds for contracts that keep
// their books once per second or per block or count the calls within a
// second, sealed in the same second, a second later or after another block;
// a call that would revert in the second its transaction lands in gets no
// estimate there.
TEST_F(ClientPaths, EstimatesHoldInTheBlockTheTransactionLandsIn) {
  expect_all_pass(run_script("estimates_hold.mjs", args()));
}

// 64 calls at once from one client are all answered; loops end at the gas
// cap or the time limit; calls whose client left stop.
TEST_F(ClientPaths, CallsQueueAndStop) {
  const std::string hold = (dir_->path() / "calls.hold").string();
  options_.env["ZANVO_TEST_CALL_HOLD_FILE"] = hold;
  ASSERT_NO_FATAL_FAILURE(start());
  expect_all_pass(run_script("calls_client.mjs", args(ztest::shell_quote(hold))));
  options_.env["ZANVO_TEST_CALL_TIME_LIMIT_MS"] = std::to_string(kShortCallTimeLimitMs);
  ASSERT_NO_FATAL_FAILURE(start());
  expect_all_pass(run_script("calls_client.mjs", args(ztest::shell_quote(hold) + " " + std::to_string(kShortCallTimeLimitMs))));
}

}  // namespace
