// A client's read of a block of tens of thousands of logs, held where its
// answer is made (the test build's hook), does not hold up the node: another
// client's eth_blockNumber and a wallet's transfer are answered while it stays
// held, and the read is answered whole once let go.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
#include "support/raw_wallet.hpp"
#include "ztypes/hex.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ztest::signer;

const std::string kValidatorSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::uint64_t kTestnetChainId = 1383295058;
constexpr std::size_t kLogs = 20'000;
// Blocks held in memory: a few payments push older ones out.
constexpr std::size_t kWindow = 8;
// Only a failure waits this long: a request the held read blocks.
constexpr auto kGuard = 20s;
constexpr auto kSupportGuard = 180s;

std::string hex0x(const std::vector<std::uint8_t>& bytes) { return "0x" + ztypes::hex_encode(bytes); }

// The init code that deploys `runtime`.
std::vector<std::uint8_t> deployer(const std::vector<std::uint8_t>& runtime) {
  std::vector<std::uint8_t> init = {0x60, static_cast<std::uint8_t>(runtime.size()), 0x60, 0x0c, 0x60, 0x00, 0x39,
                                    0x60, static_cast<std::uint8_t>(runtime.size()), 0x60, 0x00, 0xf3};
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

class HeldLogRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    const std::string validator = signer("address " + kValidatorSecret);
    ASSERT_EQ(validator.size(), 44u) << validator;
    auto options = ztest::validator_node_options(dir_.path(), validator, kValidatorSecret, {.network = "Testnet"});
    hold_ = dir_.path() / "hold";
    options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"},
                   {"NETWORK", "testnet"},
                   {"ZANVO_TEST_HOLD_ANSWERS_FILE", hold_.string()},
                   {"ZANVO_TEST_BLOCK_WINDOW", std::to_string(kWindow)}};
    node_ = std::make_unique<ztest::NodeProcess>(options);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
    ASSERT_EQ(call("mine_block", ztest::signed_mine_block(validator, kValidatorSecret))["result"]["status"], "mined");
    const std::string transfer =
        signer(fmt::format("transfer {} {} 100000000000000000000 1000 1", kValidatorSecret, wallet_.native));
    ASSERT_TRUE(call("submit_transaction", transfer).contains("result"));
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(hold_, ec);  // whatever failed, nothing stays held
  }

  // A support call; its time limit only guards against a node that never
  // answers: on a busy machine the large answers this test reads are made
  // slowly, at the lowest priority.
  json call(const std::string& method, const std::string& params) {
    const auto r = node_->post("/jsonrpc", ztest::rpc_request(method, params), "application/json", kSupportGuard);
    EXPECT_EQ(r.status, 200) << method << ": " << r.body << r.error;
    return ztest::answer_json(r.body);
  }

  // A signed wallet transaction's hash.
  std::string send(const ztest::RawWallet::Tx& tx) {
    const json answer = call("eth_sendRawTransaction", "[\"" + hex0x(wallet_.sign(tx, kTestnetChainId)) + "\"]");
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", "");
  }

  // Deploys the contract that emits as many LOG0 as its call data's first
  // word says; its address.
  std::string deploy_emitter() {
    const std::string deployed = send(
        {.nonce = nonce_++, .gas_limit = 200'000, .data = deployer(*ztypes::hex_decode("5f355b5f5fa0600190038060025700"))});
    const json deployment = call("eth_getTransactionReceipt", "[\"" + deployed + "\"]");
    EXPECT_TRUE(deployment.contains("result") && deployment["result"].is_object()) << deployment.dump();
    return deployment.value("result", json::object()).value("contractAddress", "");
  }

  std::vector<std::uint8_t> count_word(std::size_t n) {
    std::vector<std::uint8_t> count(32, 0);
    count[29] = static_cast<std::uint8_t>(n >> 16);
    count[30] = static_cast<std::uint8_t>(n >> 8);
    count[31] = static_cast<std::uint8_t>(n & 0xff);
    return count;
  }

  ztest::TempDir dir_;
  std::filesystem::path hold_;
  std::unique_ptr<ztest::NodeProcess> node_;
  ztest::RawWallet wallet_{0x5a};
  std::uint64_t nonce_ = 0;
};

TEST_F(HeldLogRead, ATransferAndAReadAreAnsweredWhileABigLogReadIsHeld) {
  const std::string contract = deploy_emitter();
  ASSERT_EQ(contract.size(), 42u) << contract;
  const std::string emitted = send({.nonce = nonce_++,
                                    .gas_limit = 10'000'000,
                                    .to = *ztypes::hex_decode(contract.substr(2)),
                                    .data = count_word(kLogs)});
  const json receipt = call("eth_getTransactionReceipt", "[\"" + emitted + "\"]").value("result", json());
  ASSERT_TRUE(receipt.is_object()) << "no receipt for the transaction that emits the logs";
  ASSERT_EQ(receipt["status"], "0x1") << receipt.dump().substr(0, 300);
  const std::string block = receipt["blockNumber"];
  const auto payment = wallet_.sign({.nonce = nonce_++, .to = std::vector<std::uint8_t>(20, 0x44), .value = 1}, kTestnetChainId);

  // The read of the block's logs, held once it has read the chain.
  std::ofstream(hold_).put('\n');
  std::atomic<bool> read_done{false};
  ztest::HttpResponse logs;
  std::thread reader([&] {
    logs = node_->post("/jsonrpc", ztest::rpc_request("eth_getLogs", fmt::format(R"([{{"fromBlock":"{0}","toBlock":"{0}"}}])", block)),
                       "application/json", kSupportGuard);
    read_done = true;
  });
  const std::filesystem::path held = hold_.string() + ".held";
  const bool reached = ztest::eventually([&] { return std::filesystem::exists(held); }, 30s);
  EXPECT_TRUE(reached) << "the log read never reached the point where its answer is made";

  if (reached) {
    const auto number = node_->post("/jsonrpc", ztest::rpc_request("eth_blockNumber", "[]"), "application/json", kGuard);
    const json number_answer = ztest::answer_json(number.body);
    EXPECT_EQ(number.status, 200) << "eth_blockNumber was not answered while the log read was held: " << number.error;
    EXPECT_EQ(number_answer.value("result", ""), block) << number.body;

    const auto sent = node_->post("/jsonrpc", ztest::rpc_request("eth_sendRawTransaction", "[\"" + hex0x(payment) + "\"]"),
                                  "application/json", kGuard);
    EXPECT_EQ(sent.status, 200) << "the transfer was not answered while the log read was held: " << sent.error;
    EXPECT_TRUE(ztest::answer_json(sent.body).contains("result")) << sent.body;

    // Both were answered with the read still held.
    EXPECT_TRUE(std::filesystem::exists(held));
    EXPECT_FALSE(read_done.load());
  }
  std::filesystem::remove(hold_);
  reader.join();
  ASSERT_EQ(logs.status, 200) << logs.error;
  const json answer = ztest::answer_json(logs.body);
  ASSERT_TRUE(answer.contains("result")) << logs.body.substr(0, 300);
  EXPECT_EQ(answer["result"].size(), kLogs);
  EXPECT_EQ(answer["result"].back()["logIndex"], fmt::format("{:#x}", kLogs - 1));
}

// History that left memory (the node holds kWindow blocks) is read back
// from the store as it was answered from memory: logs over old blocks, a
// receipt, a transaction of many bytes and its block, by number and by hash;
// and a read of it held where its answer is made holds up no other client.
TEST_F(HeldLogRead, OldHistoryIsAnsweredFromTheStoreAsFromMemory) {
  const std::string contract = deploy_emitter();
  ASSERT_EQ(contract.size(), 42u) << contract;
  const std::string emitted = send({.nonce = nonce_++,
                                    .gas_limit = 10'000'000,
                                    .to = *ztypes::hex_decode(contract.substr(2)),
                                    .data = count_word(3'000)});
  constexpr std::size_t kCallData = 300'000;
  const std::string big = send({.nonce = nonce_++,
                                .gas_limit = 21'000 + 16 * kCallData,
                                .to = std::vector<std::uint8_t>(20, 0x42),
                                .data = std::vector<std::uint8_t>(kCallData, 0x01)});
  const json big_receipt = call("eth_getTransactionReceipt", "[\"" + big + "\"]").value("result", json());
  ASSERT_TRUE(big_receipt.is_object()) << "no receipt for the transaction of many bytes";
  const std::string first = call("eth_getTransactionReceipt", "[\"" + emitted + "\"]")["result"]["blockNumber"];
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"eth_getLogs", R"([{"fromBlock":")" + first + R"("}])"},
      {"eth_getTransactionReceipt", "[\"" + emitted + "\"]"},
      {"eth_getTransactionByHash", "[\"" + big + "\"]"},
      {"eth_getBlockByNumber", "[\"" + big_receipt["blockNumber"].get<std::string>() + "\",true]"},
      // The explorer follows a block's hash with the native method.
      {"get_block_by_hash", R"({"hash":"zTx)" + big_receipt["blockHash"].get<std::string>().substr(2) + "\"}"},
  };
  std::vector<json> in_memory;
  for (const auto& [method, params] : reads) {
    in_memory.push_back(call(method, params).value("result", json()));
    ASSERT_FALSE(in_memory.back().is_null()) << method;
  }
  ASSERT_EQ(in_memory[0].size(), 3'000u);
  for (std::size_t i = 0; i < kWindow + 2; ++i)
    send({.nonce = nonce_++, .to = std::vector<std::uint8_t>(20, 0x44), .value = 1});
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const json answer = call(reads[i].first, reads[i].second);
    EXPECT_TRUE(answer.value("result", json()) == in_memory[i])
        << reads[i].first << " from the store: " << answer.dump().substr(0, 300);
  }

  // The logs read again, held where its answer is made.
  std::ofstream(hold_).put('\n');
  ztest::HttpResponse logs;
  std::thread reader([&] {
    logs = node_->post("/jsonrpc", ztest::rpc_request(reads[0].first, reads[0].second), "application/json", kSupportGuard);
  });
  const std::filesystem::path held = hold_.string() + ".held";
  const bool reached = ztest::eventually([&] { return std::filesystem::exists(held); }, 30s);
  EXPECT_TRUE(reached) << "the read never reached the point where its answer is made";
  if (reached) {
    const auto number = node_->post("/jsonrpc", ztest::rpc_request("eth_blockNumber", "[]"), "application/json", kGuard);
    EXPECT_EQ(number.status, 200) << "eth_blockNumber was not answered while the read was held: " << number.error;
    const auto payment = wallet_.sign({.nonce = nonce_++, .to = std::vector<std::uint8_t>(20, 0x44), .value = 1}, kTestnetChainId);
    const auto sent = node_->post("/jsonrpc", ztest::rpc_request("eth_sendRawTransaction", "[\"" + hex0x(payment) + "\"]"),
                                  "application/json", kGuard);
    EXPECT_EQ(sent.status, 200) << "the transfer was not answered while the read was held: " << sent.error;
    EXPECT_TRUE(ztest::answer_json(sent.body).contains("result")) << sent.body;
  }
  std::filesystem::remove(hold_);
  reader.join();
  ASSERT_EQ(logs.status, 200) << logs.error;
  EXPECT_TRUE(ztest::answer_json(logs.body).value("result", json()) == in_memory[0]) << logs.body.substr(0, 300);
}

}  // namespace
