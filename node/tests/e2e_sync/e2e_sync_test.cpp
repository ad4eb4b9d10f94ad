// HTTP catch-up between real nodes on loopback: a producer A and a follower B
// that starts empty with A as its sync peer; a follower restarted over a store
// with a block missing; a foreign-genesis peer that is quarantined across restarts.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../http_sync/fake_peer.hpp"
#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using namespace std::chrono_literals;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kReceivers[] = {"zPub00000000000000000000000000000000000000aa",
                                  "zPub00000000000000000000000000000000000000bb"};
const std::string kFaucetUser = "zPub00000000000000000000000000000000000000dd";
// A second account that stakes from its own balance.
const std::string kStakerSecret = "1111111111111111111111111111111111111111111111111111111111111111";

// A node that is down or busy is part of these tests: no expectation per call.
constexpr auto& call = ztest::rpc_try;
constexpr auto& balance = ztest::account_balance;

json latest(const NodeProcess& node) { return call(node, "get_latest_block", "[]")["result"]; }

/// Whether the store in `data_dir` holds block `index` where a restart finds
/// it, also while the node runs: a caught-up block reaches the files through
/// the store's writer thread a moment after the node has it, so a kill right
/// then would lose it.
bool store_holds(const std::filesystem::path& data_dir, std::uint64_t index) {
  const std::string probe = fmt::format("{} --has {} {} 2>/dev/null", SYNC_CHAIN_WRITER, data_dir.string(), index);
  return std::system(probe.c_str()) == 0;
}

/// Waits until B's newest block is A's newest block.
bool wait_level(const NodeProcess& a, const NodeProcess& b, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const json tip_a = latest(a), tip_b = latest(b);
    if (tip_a.is_object() && tip_b.is_object() && tip_a["hash"] == tip_b["hash"]) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

/// A sync peer that relays every request to `target` but never gives a block
/// above `last`: a follower stops there, mid catch-up. A request for one such
/// block goes unanswered; a batch loses its calls for them (the follower takes
/// them as not found), and goes unanswered when nothing is left.
class HoldingRelay {
 public:
  HoldingRelay(const NodeProcess& target, std::uint64_t last)
      : peer_([this, url = target.base_url(), last](const sync_test::FakeRequest& r) {
          auto held = [last](const json& call) {
            return call.is_object() && call.value("method", "") == "get_full_block" && call["params"].is_object() &&
                   call["params"].value("height", std::uint64_t{0}) > last;
          };
          const json body = json::parse(r.body, nullptr, false);
          std::string forwarded = r.body;
          if (held(body)) {
            holding_ = true;
            return sync_test::FakeReply{sync_test::FakeReply::Kind::Silent};
          }
          if (body.is_array()) {
            json kept = json::array();
            for (const json& call : body)
              if (!held(call)) kept.push_back(call);
            if (kept.size() < body.size()) {
              holding_ = true;
              if (kept.empty()) return sync_test::FakeReply{sync_test::FakeReply::Kind::Silent};
              forwarded = kept.dump();
            }
          }
          const auto answer =
              r.method == "GET" ? ztest::http_get(url + r.path) : ztest::http_post(url + r.path, forwarded);
          return sync_test::http_answer(answer.body, static_cast<int>(answer.status));
        }) {}
  std::string url() const { return peer_.url(); }
  /// Whether a follower has asked for a held block.
  bool wait_holding() const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!holding_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return holding_;
  }

 private:
  std::atomic<bool> holding_{false};
  sync_test::FakePeer peer_;
};

/// A producing node whose validator key the test holds.
struct Producer {
  std::unique_ptr<ztest::TempDir> dir = std::make_unique<ztest::TempDir>();
  std::filesystem::path data_dir = dir->path() / "data";
  std::string validator;
  NodeOptions options;

  explicit Producer(const std::string& validator_address) : validator(validator_address) {
    std::filesystem::create_directories(data_dir);
    {
      std::ofstream key(data_dir / "node_key");
      key << validator << ":0x" << validator.substr(4) << ":zSec" << kSecret;
    }
    std::filesystem::permissions(data_dir / "node_key",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto config = dir->path() / "node.toml";
    std::ofstream(config) << fmt::format(
        "network = \"Mainnet\"\ngenesis_block = \"mainnet_genesis_hash\"\nseed_nodes = []\np2p_port = 0\n"
        "api_port = 0\nconsensus = \"ZSSP\"\nmin_stake = 1000\nblock_time = 86400\ndata_dir = \"{}\"\n"
        "validator_address = \"{}\"\ninitial_stake = 10000\nevm_enabled = true\n",
        data_dir.string(), validator);
    options.args = {"--config", config.string()};
    options.env = {{"NETWORK", "testnet"}};
    options.data_dir = data_dir;
  }
};

NodeOptions follower_options(const std::string& sync_peers, const std::filesystem::path& data_dir,
                             const std::string& network = "") {
  NodeOptions options;
  options.env = {{"SEED_PEERS", sync_peers}};
  if (!network.empty()) options.env["NETWORK"] = network;
  options.data_dir = data_dir;
  return options;
}

class ProducerAndFollower : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    validator_ = ztest::signer("address " + kSecret);
    mine_ = fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", validator_,
                        ztest::signer(fmt::format("sign-text {} mine_block:{}", kSecret, validator_)));
  }
  void mine(const NodeProcess& a, int blocks) {
    for (int i = 0; i < blocks; ++i) ASSERT_EQ(call(a, "mine_block", mine_)["result"]["status"], "mined");
  }
  void transfer(const NodeProcess& a, const std::string& receiver) {
    const json done = call(a, "submit_transaction",
                           ztest::signer(fmt::format("transfer {} {} 1000000000000000000 1000 {}", kSecret, receiver,
                                                     ++nonce_)));
    ASSERT_EQ(done["result"]["status"], "confirmed") << done.dump();
  }
  void expect_same_state(const NodeProcess& a, const NodeProcess& b) {
    EXPECT_EQ(latest(b)["state_root"], latest(a)["state_root"]);
    for (const std::string address :
         {validator_, kReceivers[0], kReceivers[1], std::string("zPub0000000000000000000000000000000000000001"),
          std::string("zPub0000000000000000000000000000000000000002"),
          std::string("zPub0000000000000000000000000000000000000003"), kFaucetUser, staker_})
      EXPECT_EQ(balance(b, address), balance(a, address)) << address;
    EXPECT_EQ(call(b, "get_chain_info", "[]")["result"]["accounts"], call(a, "get_chain_info", "[]")["result"]["accounts"]);
    // B follows A as its primary, so it enrols no validator of its own: its
    // table is A's, stakes included. A's producer is learnt from A a moment
    // after its blocks, hence the wait.
    const json listed = ztest::answer_json(a.get("/validators").body);
    ASSERT_TRUE(listed.contains("validators")) << listed.dump();
    EXPECT_TRUE(ztest::eventually([&] { return ztest::answer_json(b.get("/validators").body) == listed; }, 20s))
        << b.get("/validators").body << " where A lists " << listed.dump();
    EXPECT_EQ(b.stdout_text().find("✅ Validator registered"), std::string::npos);
  }
  // The records a follower must apply as the producer did, each asked for as a
  // client would. The vesting claim comes before the first block, whose
  // production would claim the unlocked months itself.
  void system_records(const NodeProcess& a) {
    const json vesting = call(a, "trigger_vesting_claim", "[]");
    ASSERT_EQ(vesting["result"]["success"], true) << vesting.dump();
    mine(a, 3);
    const std::string code = "6080604052348015600f57600080fd5b50";
    const std::string deploy_text = fmt::format("deploy:{}:1:{}", validator_, code.substr(0, 20));
    const json deployed = call(
        a, "deploy_contract",
        fmt::format(R"({{"sender":"{}","bytecode":"{}","gas_limit":50000,"gas_price":3,"nonce":1,"signature":"{}"}})",
                    validator_, code, ztest::signer(fmt::format("sign-text {} {}", kSecret, deploy_text))));
    ASSERT_EQ(deployed["result"]["status"], "deployed") << deployed.dump();
    const json faucet = call(a, "faucet_claim", R"({"address":")" + kFaucetUser + R"("})");
    ASSERT_EQ(faucet["result"]["success"], true) << faucet.dump();

    staker_ = ztest::signer("address " + kStakerSecret);
    const json funded = call(a, "submit_transaction",
                             ztest::signer(fmt::format("transfer {} {} 1500000000000000000000 1000 {}", kSecret, staker_,
                                                       ++nonce_)));
    ASSERT_EQ(funded["result"]["status"], "confirmed") << funded.dump();
    const std::string stake = "1000000000000000000000";
    const std::string stake_text = fmt::format("register_validator:{}:{}", staker_, stake);
    const json staked =
        call(a, "register_validator",
             fmt::format(R"({{"address":"{}","stake":"{}","signature":"{}"}})", staker_, stake,
                         ztest::signer(fmt::format("sign-text {} {}", kStakerSecret, stake_text))));
    ASSERT_EQ(staked["result"]["status"], "registered") << staked.dump();
    mine(a, 1);
  }
  std::string validator_, mine_, staker_;
  int nonce_ = 0;
};

TEST_F(ProducerAndFollower, CatchesUpFollowsAndSurvivesAKill) {
  Producer producer(validator_);
  NodeProcess a(producer.options);
  ASSERT_TRUE(a.wait_for_health()) << a.stderr_text();
  ASSERT_NO_FATAL_FAILURE(system_records(a));
  for (int i = 0; i < 4; ++i) transfer(a, kReceivers[i % 2]);
  const std::uint64_t first_target = latest(a)["height"];

  ztest::TempDir b_dir;
  const auto b_data = b_dir.path() / "data";
  {
    NodeProcess b(follower_options(a.base_url(), b_data, "testnet"));
    ASSERT_TRUE(b.wait_for_stdout("✅ Rattrapage initial : 0 → " + std::to_string(first_target) + " blocs récupérés"))
        << b.stdout_text() << b.stderr_text();
    const auto out = b.stdout_lines();
    auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
    EXPECT_TRUE(has(fmt::format("🔄 Peer reconnecté: {} (hauteur {})", a.base_url(), first_target)));
    EXPECT_TRUE(has(fmt::format("✅ Peer compatible: {} (hauteur {})", a.base_url(), first_target)));
    EXPECT_TRUE(has(fmt::format("📊 Sync : hauteur locale 0 → objectif {} (1 peer(s) en avance)", first_target)));
    for (std::uint64_t h = 1; h <= first_target; ++h)
      EXPECT_TRUE(has(fmt::format("📥 Bloc #{} synchronisé depuis {}", h, a.base_url()))) << h;

    // It follows: 200 more blocks with transfers in between.
    for (int round = 0; round < 10; ++round) {
      mine(a, 19);
      transfer(a, kReceivers[round % 2]);
    }
    ASSERT_TRUE(wait_level(a, b, 30s)) << b.stderr_text();
    expect_same_state(a, b);
    EXPECT_EQ(b.stderr_text().find("❌ Bloc"), std::string::npos) << b.stderr_text();
    b.kill();
  }

  // Killed with -9 part-way through a longer catch-up, restarted: level, each height once.
  // B reaches A through a relay that leaves the request for the block after
  // `stop_at` unanswered, so the kill lands while B is waiting on it, far behind A.
  const std::uint64_t stop_at = std::uint64_t{latest(a)["height"]} + 20;
  mine(a, 300);
  const std::uint64_t a_height = latest(a)["height"];
  HoldingRelay relay(a, stop_at);
  {
    NodeProcess b(follower_options(relay.url(), b_data, "testnet"));
    ASSERT_TRUE(relay.wait_holding()) << b.stdout_text() << b.stderr_text();
    // Heights ahead are asked for at once: the held one is asked before the
    // blocks below it are all in, and stored.
    ASSERT_TRUE(ztest::eventually([&] { return store_holds(b_data, stop_at); }, 30s)) << b.stdout_text();
    const std::uint64_t b_height = latest(b)["height"];
    ASSERT_EQ(b_height, stop_at);
    ASSERT_LT(b_height + 50, a_height);
    b.kill();
  }
  NodeProcess b(follower_options(a.base_url(), b_data, "testnet"));
  ASSERT_TRUE(b.wait_for_stdout(fmt::format("📊 Hauteur locale au démarrage : {} ", stop_at))) << b.stdout_text();
  ASSERT_TRUE(wait_level(a, b, 30s)) << b.stdout_text() << b.stderr_text();
  expect_same_state(a, b);
  const std::uint64_t tip = latest(b)["height"];
  std::string previous;
  for (std::uint64_t h = 0; h <= tip; ++h) {
    const json block = call(b, "get_block", fmt::format(R"({{"height":{}}})", h))["result"];
    ASSERT_EQ(block["height"], h);
    if (h > 0) ASSERT_EQ(block["previous_hash"], previous) << h;
    previous = block["hash"];
  }
  EXPECT_EQ(previous, latest(a)["hash"]);
}

TEST(LongCatchUp, MoreBlocksThanTheWindowAfterAKill) {
  // A's data directory already holds 20,000 blocks, twice the in-memory window.
  ztest::TempDir a_dir;
  const auto a_data = a_dir.path() / "data";
  const std::string writer = fmt::format("{} {} zPub00000000000000000000000000000000000000cc 20000 > /dev/null",
                                         SYNC_CHAIN_WRITER, a_data.string());
  ASSERT_EQ(std::system(writer.c_str()), 0);
  NodeOptions a_options;
  a_options.data_dir = a_data;
  NodeProcess a(a_options);
  ASSERT_TRUE(a.wait_for_health()) << a.stderr_text();
  ASSERT_EQ(latest(a)["height"], 20000);

  ztest::TempDir b_dir;
  const auto b_data = b_dir.path() / "data";
  {
    NodeProcess b(follower_options(a.base_url(), b_data));
    ASSERT_TRUE(b.wait_for_stdout("📥 Bloc #3000 ", 60s)) << b.stderr_text();
    b.kill();
  }
  NodeProcess b(follower_options(a.base_url(), b_data));
  ASSERT_TRUE(b.wait_for_stdout("✅ Rattrapage initial : ", 120s)) << b.stderr_text();
  ASSERT_TRUE(wait_level(a, b, 30s));
  // Every height answers its own block, linked to the one before: none lost, none twice.
  std::string previous;
  for (std::uint64_t h = 0; h <= 20000; ++h) {
    const json block = call(b, "get_block", fmt::format(R"({{"height":{}}})", h))["result"];
    ASSERT_EQ(block["height"], h);
    if (h > 0) ASSERT_EQ(block["previous_hash"], previous) << h;
    previous = block["hash"];
  }
  EXPECT_EQ(previous, latest(a)["hash"]);
  EXPECT_EQ(b.stderr_text().find("❌ Bloc"), std::string::npos);
}

TEST(RestartOverAGap, CatchesUpFromItsTopBlockAndAnswersHeightsByIndex) {
  ztest::TempDir a_dir;
  const auto a_data = a_dir.path() / "data";
  const std::string writer = fmt::format("{} {} zPub00000000000000000000000000000000000000cc 60 > /dev/null",
                                         SYNC_CHAIN_WRITER, a_data.string());
  ASSERT_EQ(std::system(writer.c_str()), 0);
  NodeOptions a_options;
  a_options.data_dir = a_data;
  NodeProcess a(a_options);
  ASSERT_TRUE(a.wait_for_health()) << a.stderr_text();

  ztest::TempDir b_dir;
  const auto b_data = b_dir.path() / "data";
  {
    HoldingRelay relay(a, 40);
    NodeProcess b(follower_options(relay.url(), b_data));
    ASSERT_TRUE(relay.wait_holding()) << b.stderr_text();
    // Heights ahead are asked for at once: block 41 is asked before the
    // blocks below it are all in, and stored.
    ASSERT_TRUE(ztest::eventually([&] { return store_holds(b_data, 40); }, 30s)) << b.stdout_text();
    b.kill();
  }
  // A stored block that went missing (the loader passes over unreadable ones too).
  const std::string remove = fmt::format("{} --remove {} 20", SYNC_CHAIN_WRITER, b_data.string());
  ASSERT_EQ(std::system(remove.c_str()), 0);

  NodeProcess b(follower_options(a.base_url(), b_data));
  ASSERT_TRUE(b.wait_for_stdout("📊 Hauteur locale au démarrage : 40 ")) << b.stdout_text() << b.stderr_text();
  ASSERT_TRUE(wait_level(a, b, 30s)) << b.stderr_text();
  EXPECT_EQ(latest(b)["state_root"], latest(a)["state_root"]);
  for (std::uint64_t h = 0; h <= 60; ++h) {
    const std::string params = fmt::format(R"({{"height":{}}})", h);
    const json got = call(b, "get_block", params)["result"];
    // The missing height may go unanswered, but never with another block.
    if (h == 20 && !got.is_object()) continue;
    ASSERT_TRUE(got.is_object()) << h;
    EXPECT_EQ(got["hash"], call(a, "get_block", params)["result"]["hash"]) << h;
  }
}

TEST(ForeignGenesisPeer, QuarantinedAcrossRestartsAndListed) {
  const std::string foreign = "zTx" + std::string(64, 'e');
  sync_test::FakePeer fake([&](const sync_test::FakeRequest& r) {
    return sync_test::http_answer(
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"genesis_hash", foreign}, {"chain_id", 1383295057}, {"total_supply", "1"}}}}.dump());
  });
  ztest::TempDir dir;
  const auto data = dir.path() / "data";
  const auto file = data / "security_quarantine.json";
  {
    NodeProcess b(follower_options(fake.url(), data));
    ASSERT_TRUE(b.wait_for_stderr("   Threat level  : LOW")) << b.stderr_text();
    ASSERT_TRUE(b.wait_for_stdout("🌐 0 peer(s) en ligne, 0 injoignable(s) (re-essai auto toutes les 60s)"));
    const json entries = json::parse(ztest::read_file(file));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["peer_url"], fake.url());
    EXPECT_EQ(entries[0]["attempt_count"], 1);
    EXPECT_EQ(entries[0]["threat_level"], "Low");
    b.kill();
  }
  NodeProcess b(follower_options(fake.url(), data));
  ASSERT_TRUE(b.wait_for_stdout("🔒 Quarantaine chargée : 1 entrée(s) de sécurité")) << b.stdout_text();
  ASSERT_TRUE(b.wait_for_stderr("   Threat level  : MEDIUM")) << b.stderr_text();
  ASSERT_TRUE(b.wait_for_stdout("🌐 0 peer(s) en ligne"));
  const json entries = json::parse(ztest::read_file(file));
  EXPECT_EQ(entries[0]["attempt_count"], 2);
  EXPECT_EQ(entries[0]["threat_level"], "Medium");
  for (const char* route : {"/quarantine", "/api/quarantine"}) {
    const auto listed = b.get(route);
    ASSERT_EQ(listed.status, 200) << route << listed.body;
    const json answer = json::parse(listed.body);
    EXPECT_EQ(answer["count"], 1) << route;
    EXPECT_EQ(answer["entries"][0]["peer_url"], fake.url()) << route;
    EXPECT_EQ(answer["entries"][0]["foreign_genesis_hash"], foreign) << route;
    EXPECT_EQ(answer["entries"][0]["threat_level"], "Medium") << route;
  }
}

}  // namespace
