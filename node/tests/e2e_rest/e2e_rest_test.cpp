// The "/api" wallet routes against the real node with a plain HTTP client:
// transfers signed by an independent signer, replays, crashes right after a
// write, and secrets that must leave no trace.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_process.hpp"

namespace {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using ztest::signer;

std::string rpc_body(const std::string& method, const std::string& params) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, params);
}

// A producing node whose validator key the test holds, so a signed
// mine_block funds an account the test can spend from.
class RestNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ztest::have_ethers()) GTEST_SKIP() << "node_modules/ethers is missing: run npm install at the project root";
    validator_ = signer("address " + kSecret);
    ASSERT_EQ(validator_.size(), 44u) << validator_;
    dir_ = std::make_unique<ztest::TempDir>();
    data_dir_ = dir_->path() / "data";
    std::filesystem::create_directories(data_dir_);
    {
      std::ofstream key(data_dir_ / "node_key");
      key << validator_ << ":0x" << validator_.substr(4) << ":zSec" << kSecret;
    }
    std::filesystem::permissions(data_dir_ / "node_key",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto config = dir_->path() / "node.toml";
    std::ofstream(config) << fmt::format(
        "network = \"Mainnet\"\ngenesis_block = \"mainnet_genesis_hash\"\nseed_nodes = []\np2p_port = 0\n"
        "api_port = 0\nconsensus = \"ZSSP\"\nmin_stake = 1000\nblock_time = 86400\ndata_dir = \"{}\"\n"
        "validator_address = \"{}\"\ninitial_stake = 10000\nevm_enabled = true\n",
        data_dir_.string(), validator_);
    options_.args = {"--config", config.string()};
    options_.data_dir = data_dir_;
    start();
  }

  void start() {
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }

  json post(const std::string& path, const std::string& body) {
    auto r = node_->post(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body.empty() ? "null" : r.body);
  }
  json get(const std::string& path) {
    auto r = node_->get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body.empty() ? "null" : r.body);
  }
  std::string balance(const std::string& address) { return get("/api/wallet/balance/" + address)["balance_raw"]; }

  void fund_validator() {
    const std::string mine = fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", validator_,
                                         signer(fmt::format("sign-text {} mine_block:{}", kSecret, validator_)));
    ASSERT_EQ(post("/jsonrpc", rpc_body("mine_block", mine))["result"]["status"], "mined");
    ASSERT_NE(balance(validator_), "0");
  }

  // Everything a client reads about these accounts and the chain.
  json reads(const std::vector<std::string>& accounts) {
    json out = json::object();
    for (const auto& a : accounts) {
      out["balance " + a] = get("/api/wallet/balance/" + a);
      out["history " + a] = get("/api/wallet/history/" + a);
    }
    out["blocks"] = get("/api/blocks");
    out["transactions"] = get("/api/transactions");
    json info = get("/api/chain/info");
    out["chain"] = info;
    json status = get("/api/wallet/network/status");
    status.erase("latency");
    out["status"] = status;
    return out;
  }

  const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  const std::string kReceiver = "zPub00000000000000000000000000000000000000aa";
  std::string validator_;
  std::unique_ptr<ztest::TempDir> dir_;
  std::filesystem::path data_dir_;
  NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
};

TEST_F(RestNode, SignedTransferOnceReplayRefusedAndKeptThroughAKill) {
  fund_validator();
  // 1.5 coins: 1500000000000000000 base units and a fee of 0.01 %.
  const json signed_tx = json::parse(
      signer(fmt::format("transfer {} {} 1500000000000000000 150000000000000 0", kSecret, kReceiver)));
  const std::string body =
      json{{"from", validator_}, {"to", kReceiver}, {"amount", 1.5}, {"signature", signed_tx["signature"]}}.dump();
  const std::string funded = balance(validator_);
  const json done = post("/api/wallet/send-transaction", body);
  ASSERT_EQ(done["success"], true) << done;
  const std::string after = balance(validator_);
  EXPECT_EQ(balance(kReceiver), "1499850000000000000");  // less the 1 bp royalty

  EXPECT_EQ(post("/api/wallet/send-transaction", body),
            (json{{"error", "Transaction already processed"}, {"success", false}}));
  EXPECT_EQ(balance(validator_), after);
  EXPECT_NE(after, funded);

  const json before = reads({validator_, kReceiver});
  node_->kill();
  start();
  EXPECT_EQ(reads({validator_, kReceiver}), before);
  // Still refused after the restart.
  EXPECT_EQ(post("/api/wallet/send-transaction", body)["error"], "Transaction already processed");
}

TEST_F(RestNode, PaymentSignedByTheNodeVerifiesAndSurvivesAKill) {
  fund_validator();
  const std::string evm = "0x" + validator_.substr(4);
  const std::string pay = json{{"from_address", evm}, {"to_address", kReceiver}, {"amount", 2},
                               {"private_key", "zSec" + kSecret}}.dump();
  const json first = post("/api/payments/send", pay);
  const json second = post("/api/payments/send", pay);
  ASSERT_EQ(first["success"], true) << first;
  ASSERT_EQ(second["success"], true) << second;
  EXPECT_NE(first["tx_hash"], second["tx_hash"]);
  EXPECT_EQ(balance(kReceiver), "3999600000000000000");
  const json before = reads({validator_, kReceiver});
  node_->kill();
  start();
  EXPECT_EQ(reads({validator_, kReceiver}), before);
  // The secret sent in the body is nowhere in the logs.
  EXPECT_EQ(node_->stdout_text().find(kSecret), std::string::npos);
  EXPECT_EQ(node_->stderr_text().find(kSecret), std::string::npos);
}

bool file_contains(const std::filesystem::path& path, const std::string& needle) {
  const std::string text = ztest::read_file(path);
  return text.find(needle) != std::string::npos;
}

TEST(RestSecrets, CreatedKeyIsNowhereInLogsOrDataDirectory) {
  NodeProcess node;
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  auto r = node.post("/api/wallet/create-account", R"({"password":"hunter2"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  const json created = json::parse(r.body);
  const std::string secret = created["private_key"];
  ASSERT_TRUE(secret.starts_with("zSec")) << r.body;
  const std::string digits = secret.substr(4);
  std::string raw;
  for (std::size_t i = 0; i < digits.size(); i += 2) raw += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  // Work that writes to the store and the logs after the answer.
  ASSERT_EQ(node.post("/api/wallet/import-account", json{{"privateKey", secret}}.dump()).status, 200);
  node.kill();
  for (const std::string& needle : {digits, raw, std::string("hunter2")}) {
    EXPECT_EQ(node.stdout_text().find(needle), std::string::npos);
    EXPECT_EQ(node.stderr_text().find(needle), std::string::npos);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(node.temp_dir())) {
      if (entry.is_regular_file()) EXPECT_FALSE(file_contains(entry.path(), needle)) << entry.path();
    }
  }
}

}  // namespace

namespace {

TEST(RestGenesisLock, DeletedLockIsReportedOnceAsAnEvent) {
  NodeProcess node;
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  auto ok = node.get("/fork/lock/verify");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"chain_id":1383295057,"error":null,"genesis_lock_ok":true,"genesis_write_ok":true})");
  std::filesystem::remove(node.data_dir() / "genesis.lock");
  const std::string missing = "GENESIS_LOCK_MISSING: " + node.data_dir().string() + "/genesis.lock";
  for (const char* path : {"/fork/lock/verify", "/api/fork/lock/verify"}) {
    auto r = node.get(path);
    EXPECT_EQ(json::parse(r.body),
              (json{{"chain_id", 1383295057}, {"error", missing}, {"genesis_lock_ok", false}, {"genesis_write_ok", true}}));
  }
  const json events = json::parse(node.get("/fork/events").body);
  ASSERT_EQ(events["count"], 1) << events;
  EXPECT_EQ(events["events"][0]["event_type"], "GENESIS_LOCK_TAMPER");
  EXPECT_TRUE(node.wait_for_stderr("GENESIS_LOCK_TAMPER"));
}

}  // namespace

namespace {

// Over the real transport: each route of the group answers every kind of
// unreadable body with its refusal status, never a server error or a
// connection closed without an answer.
TEST(RestRefusalsOverHttp, EveryRouteAnswersEveryBadBody) {
  NodeProcess node;
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const std::vector<std::string> routes = {
      "/api/wallet/create-account", "/api/wallet/import-account", "/api/wallet/send-transaction",
      "/api/wallet/stake",          "/api/wallet/unstake",        "/api/wallet/claim-rewards",
      "/api/wallet/register-validator", "/api/wallet/bridge-quote", "/api/payments/send"};
  struct Bad {
    std::string body;
    std::string content_type;
    std::vector<long> statuses;
  };
  const std::vector<Bad> bads = {
      {R"({"password":1,"privateKey":1,"from":1,"address":1,"fromChain":1,"from_address":1})", "application/json", {422}},
      {"{}", "application/json", {200, 422}},
      {std::string(2'097'153, ' '), "application/json", {413}},
      {"{\"address\":", "application/json", {400}},
      {"not json", "application/json", {400}},
      {"{}", "text/plain", {415}},
  };
  for (const auto& route : routes) {
    for (const auto& bad : bads) {
      const auto r = node.post(route, bad.body, bad.content_type);
      EXPECT_NE(std::find(bad.statuses.begin(), bad.statuses.end(), r.status), bad.statuses.end())
          << route << " " << bad.body.substr(0, 30) << " -> " << r.status << " " << r.error << " " << r.body;
    }
  }
  EXPECT_TRUE(node.running());
}

}  // namespace
