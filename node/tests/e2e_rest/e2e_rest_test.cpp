// The "/api" wallet routes against the real node with a plain HTTP client:
// transfers signed by an independent signer, replays, crashes right after a
// write, and secrets that must leave no trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "storage/rocks_store.hpp"
#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
#include "zcore/kv_store.hpp"

namespace {

using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using ztest::signer;

// A producing node whose validator key the test holds, so a signed
// mine_block funds an account the test can spend from.
class RestNode : public ::testing::Test {
 protected:
  // The address must be 44 characters: the four of "zPub" and 40 hex digits, a shape later tests
  // rely on when they cut the prefix off. The options are kept in the fixture, so each later
  // start() runs on the same data directory and the same validator key.
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    validator_ = signer("address " + kSecret);
    ASSERT_EQ(validator_.size(), 44u) << validator_;
    dir_ = std::make_unique<ztest::TempDir>();
    options_ = ztest::validator_node_options(dir_->path(), validator_, kSecret);
    data_dir_ = *options_.data_dir;
    start();
  }

  // Callers kill or stop the running node first: the new process is built before the assignment
  // destroys the old one, and both use one data directory. A failed ASSERT leaves only this
  // function, so the calling test goes on.
  void start() {
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }

  // The wallet routes answer a refusal with status 200 too, as {"error": ..., "success": false},
  // so a 200 here proves only that the route answered, and callers check the body. An empty body
  // becomes JSON null instead of a parse exception.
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
  // Read as the decimal string of base units, 18 digits to a coin, so comparisons are exact where
  // a JSON floating-point number would round.
  std::string balance(const std::string& address) { return get("/api/wallet/balance/" + address)["balance_raw"]; }

  // Mines one block on a signed request, which credits the validator. The balance check only asks
  // for something above zero; a test that needs a given sum calls this several times.
  void fund_validator() {
    ASSERT_EQ(post("/jsonrpc", ztest::rpc_request("mine_block", ztest::signed_mine_block(validator_, kSecret)))["result"]
                  ["status"],
              "mined");
    ASSERT_NE(balance(validator_), "0");
  }

  // Everything a client reads about these accounts and the chain.
  json reads(const std::vector<std::string>& accounts) {
    // One object holding every answer, so a single comparison before and after a kill covers them
    // all. The account is part of the key, which keeps the answers for several accounts apart.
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
    // Latency can differ between two calls on an unchanged chain, so leaving it in would make
    // equal states compare unequal.
    status.erase("latency");
    out["status"] = status;
    return out;
  }

  const std::string kSecret = "4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1";
  const std::string kReceiver = "zPub00000000000000000000000000000000000000aa";
  std::string validator_;
  std::unique_ptr<ztest::TempDir> dir_;
  std::filesystem::path data_dir_;
  NodeOptions options_;
  // Declared last, so destroyed first: the process is gone before the directory it runs on.
  std::unique_ptr<NodeProcess> node_;
};

TEST_F(RestNode, SignedTransferOnceReplayRefusedAndKeptThroughAKill) {
  fund_validator();
  // 1.5 coins: 1500000000000000000 base units and a fee of 0.01 %.
  const json signed_tx = json::parse(
      signer(fmt::format("transfer {} {} 1500000000000000000 150000000000000 0", kSecret, kReceiver)));
  // Only the signature is taken from the signed transaction. The body gives the amount in coins
  // (1.5), while the signature covers 1500000000000000000 base units, a fee of 150000000000000 and
  // nonce 0.
  const std::string body =
      json{{"from", validator_}, {"to", kReceiver}, {"amount", 1.5}, {"signature", signed_tx["signature"]}}.dump();
  const std::string funded = balance(validator_);
  const json done = post("/api/wallet/send-transaction", body);
  ASSERT_EQ(done["success"], true) << done;
  const std::string after = balance(validator_);
  EXPECT_EQ(balance(kReceiver), "1499850000000000000");  // less the 1 bp royalty

  EXPECT_EQ(post("/api/wallet/send-transaction", body),
            (json{{"error", "Transaction already processed"}, {"success", false}}));
  // The two balance checks work together: the first shows that the replay took nothing more, the
  // second that the first transfer did debit the sender. Without the second, a transfer that moved
  // nothing would pass.
  EXPECT_EQ(balance(validator_), after);
  EXPECT_NE(after, funded);

  // Taken after the refused replay and right before the kill, so any difference after the restart
  // comes from the kill and not from a request in between.
  const json before = reads({validator_, kReceiver});
  node_->kill();
  start();
  EXPECT_EQ(reads({validator_, kReceiver}), before);
  // Still refused after the restart.
  EXPECT_EQ(post("/api/wallet/send-transaction", body)["error"], "Transaction already processed");
}

TEST_F(RestNode, PaymentSignedByTheNodeVerifiesAndSurvivesAKill) {
  fund_validator();
  // Dropping the four characters of "zPub" leaves the 40 hex digits, so the sender is named in its
  // 0x form here while the balances are read under the zPub form of the same account.
  const std::string evm = "0x" + validator_.substr(4);
  const std::string pay = json{{"from_address", evm}, {"to_address", kReceiver}, {"amount", 2},
                               {"private_key", "zSec" + kSecret}}.dump();
  const json first = post("/api/payments/send", pay);
  ASSERT_EQ(first["success"], true) << first;
  // The same body again is the same transfer: refused, not paid twice.
  EXPECT_EQ(post("/api/payments/send", pay), (json{{"error", "Transaction already processed"}, {"success", false}}));
  // 2 coins less 1 bp: 2000000000000000000 - 200000000000000 = 1999800000000000000.
  EXPECT_EQ(balance(kReceiver), "1999800000000000000");
  const json before = reads({validator_, kReceiver});
  node_->kill();
  start();
  EXPECT_EQ(reads({validator_, kReceiver}), before);
  // This replay also hands the secret to the restarted process, whose output the checks below
  // search.
  EXPECT_EQ(post("/api/payments/send", pay)["error"], "Transaction already processed");
  // The secret sent in the body is nowhere in the logs.
  EXPECT_EQ(node_->stdout_text().find(kSecret), std::string::npos);
  EXPECT_EQ(node_->stderr_text().find(kSecret), std::string::npos);
}

// Sets the pool's reserves in the stopped node's store, so that the paid
// registration costs its minimum of 1000 coins: a fresh chain's price puts
// the fee above the whole supply.
void set_pool_reserves(const std::filesystem::path& data_dir, const std::string& coins, const std::string& euros) {
  // RocksDB lets one process at a time open a store for writing, so the node must be stopped
  // before this call. The store is a local, closed on return, which lets the caller start the node
  // again.
  auto store = storage::open_rocks_store(data_dir.string());
  ASSERT_TRUE(store.ok()) << store.error();
  auto meta_text = (*store)->get("state:meta");
  ASSERT_TRUE(meta_text.ok() && meta_text->has_value());
  json meta = json::parse(**meta_text);
  // Only the two reserves are replaced in the parsed object; the other fields are written back as
  // they were read.
  meta["amm_zanvo_reserve"] = coins;
  meta["amm_eur_reserve"] = euros;
  zcore::WriteBatch batch;
  batch.put("state:meta", meta.dump());
  ASSERT_TRUE((*store)->write(batch).ok());
}

// Each stake route and the paid registration, with a kill -9 right after its
// answer: what clients read afterwards is what they read before the kill.
TEST_F(RestNode, StakeRoutesAndPaidRegistrationSurviveAKillEach) {
  const std::string kStakerSecret = "1111111111111111111111111111111111111111111111111111111111111111";
  const std::string kApplicantSecret = "2222222222222222222222222222222222222222222222222222222222222222";
  const std::string staker = signer("address " + kStakerSecret);
  const std::string applicant = signer("address " + kApplicantSecret);
  // Four blocks give 3200 coins, enough for the two transfers of 1200 below.
  for (int i = 0; i < 4; ++i) fund_validator();  // 800 coins a block
  // 1200 coins each, 1199.88 after the 1 bp royalty.
  for (const auto& to : {staker, applicant}) {
    // Both transfers are signed with the same amount, fee and nonce 0, so only the receiver tells
    // them apart.
    const json tx = json::parse(
        signer(fmt::format("transfer {} {} 1200000000000000000000 120000000000000000 0", kSecret, to)));
    const json sent = post("/api/wallet/send-transaction",
                           json{{"from", validator_}, {"to", to}, {"amount", 1200}, {"signature", tx["signature"]}}.dump());
    ASSERT_EQ(sent["success"], true) << sent;
  }
  ASSERT_TRUE(node_->stop().has_value());
  set_pool_reserves(data_dir_, "1000", "2000000000000");  // 20 EUR a coin
  start();

  // Adds the validator list and the staking figures to the common reads, because the steps below
  // change more than balances and history.
  const auto everything = [&] {
    json out = reads({validator_, staker, applicant});
    out["validators"] = get("/api/wallet/validators");
    out["staking"] = get("/api/wallet/staking-info");
    return out;
  };
  // Compares the full set of reads across a kill and a restart. It is called right after a route's
  // answer, so a change held only in memory at that moment would show up as a difference. The next
  // step then runs on the restarted node, so the steps build on each other and their order
  // matters.
  const auto survives_a_kill = [&](const std::string& step) {
    const json before = everything();
    node_->kill();
    start();
    EXPECT_EQ(everything(), before) << step;
  };
  const auto listed = [&](const std::string& address) {
    const json answer = get("/api/wallet/validators");
    for (const auto& v : answer["validators"])
      if (v["address"] == address) return true;
    return false;
  };

  // The signed text gives the stake in base units, 1000 followed by 18 zeros, while the body gives
  // it as 1000 coins. The two have to name the same amount.
  const std::string stake_text = fmt::format("stake:{}:1000000000000000000000", staker);
  const json staked = post("/api/wallet/stake", json{{"address", staker}, {"amount", 1000},
                                                     {"signature", signer(fmt::format("sign-text {} {}", kStakerSecret, stake_text))}}
                                                    .dump());
  ASSERT_EQ(staked["success"], true) << staked;
  // 1199.88 coins less the 1000 staked leaves 199.88: nothing else is taken for staking.
  EXPECT_EQ(balance(staker), "199880000000000000000");
  survives_a_kill("stake");
  EXPECT_TRUE(listed(staker));
  EXPECT_EQ(balance(staker), "199880000000000000000");

  // For unstake and claim-rewards the test fixes no resulting balance; it asks for success and for
  // reads that the kill leaves unchanged.
  EXPECT_EQ(post("/api/wallet/unstake", json{{"address", staker}, {"amount", 1000}}.dump())["success"], true);
  survives_a_kill("unstake");
  EXPECT_EQ(post("/api/wallet/claim-rewards", json{{"address", staker}}.dump())["success"], true);
  survives_a_kill("claim-rewards");

  // Unlike the stake text, this one names no amount: the fee is the node's to compute, from the
  // reserves set above.
  const std::string paid_text = "register_validator_paid:" + applicant;
  const json registered =
      post("/api/wallet/register-validator",
           json{{"address", applicant}, {"signature", signer(fmt::format("sign-text {} {}", kApplicantSecret, paid_text))}}
               .dump());
  ASSERT_EQ(registered["success"], true) << registered;
  EXPECT_EQ(registered["registration_fee_zanvo"], 1000);
  // 1199.88 coins less the fee of 1000.
  EXPECT_EQ(balance(applicant), "199880000000000000000");
  survives_a_kill("paid registration");
  EXPECT_TRUE(listed(applicant));
  EXPECT_EQ(balance(applicant), "199880000000000000000");
  // The record of the payment is still waiting for the next block, and goes in it.
  fund_validator();
  bool recorded = false;
  // The applicant sends nothing else in this test, so a "sent" row of 1000 coins, 1000 followed by
  // 18 zeros in base units, can only be the registration fee.
  const json history = get("/api/wallet/history/" + applicant);
  for (const auto& row : history["transactions"])
    recorded = recorded || (row["direction"] == "sent" && row["amount"] == "1000000000000000000000");
  EXPECT_TRUE(recorded);
}

// A stake cut from 2000 to 1500 coins gives 500 back; the signed body works
// once, and a kill -9 right after the answer loses neither coins nor stake.
TEST_F(RestNode, StakeCutReturnsTheDifferenceOnceAndSurvivesAKill) {
  const std::string kStakerSecret = "3333333333333333333333333333333333333333333333333333333333333333";
  const std::string staker = signer("address " + kStakerSecret);
  for (int i = 0; i < 4; ++i) fund_validator();
  const json tx = json::parse(
      signer(fmt::format("transfer {} {} 2500000000000000000000 250000000000000000 0", kSecret, staker)));
  const json sent = post("/api/wallet/send-transaction",
                         json{{"from", validator_}, {"to", staker}, {"amount", 2500}, {"signature", tx["signature"]}}.dump());
  ASSERT_EQ(sent["success"], true) << sent;
  ASSERT_EQ(balance(staker), "2499750000000000000000");  // less the 1 bp royalty

  // The amount is the total stake wanted, not a change to it: asking for 1500 on a stake of 2000
  // gives 500 back. Eighteen zeros are appended to whole coins to get the base units that are
  // signed.
  const auto stake_body = [&](int coins) {
    const std::string units = fmt::format("{}000000000000000000", coins);
    const std::string text = fmt::format("stake:{}:{}", staker, units);
    return json{{"address", staker}, {"amount", coins}, {"signature", signer(fmt::format("sign-text {} {}", kStakerSecret, text))}}
        .dump();
  };
  // Gives null for an address that is not listed, so a stake lost in the restart fails the
  // comparison instead of being skipped. The declared return type lets both returns agree.
  const auto stake_of = [&]() -> json {
    const json answer = get("/validators");
    for (const auto& row : answer["validators"])
      if (row["address"] == staker) return row["stake"];
    return nullptr;
  };
  EXPECT_EQ(post("/api/wallet/stake", stake_body(2000)),
            (json{{"address", staker}, {"amount", "2000000000000000000000"}, {"success", true}}));
  // 2499.75 coins less 2000 leaves 499.75.
  EXPECT_EQ(balance(staker), "499750000000000000000");
  // Kept as one string so that the very same body and signature can be sent again, both before and
  // after the kill.
  const std::string cut = stake_body(1500);
  EXPECT_EQ(post("/api/wallet/stake", cut),
            (json{{"address", staker}, {"amount", "1500000000000000000000"}, {"success", true}}));
  // 499.75 coins plus the 500 given back. The replay below must leave this figure as it is.
  EXPECT_EQ(balance(staker), "999750000000000000000");
  const json stake = stake_of();
  EXPECT_EQ(stake, "1500000000000000000000");
  EXPECT_EQ(post("/api/wallet/stake", cut), (json{{"error", "Signature already used"}, {"success", false}}));
  EXPECT_EQ(balance(staker), "999750000000000000000");

  node_->kill();
  start();
  EXPECT_EQ(balance(staker), "999750000000000000000");
  EXPECT_EQ(stake_of(), stake);
  // The record of used signatures has to outlive the process as well; otherwise a restart would
  // make the old body valid again.
  EXPECT_EQ(post("/api/wallet/stake", cut)["error"], "Signature already used");
  // What the route took in and has not given back bounds the next cut.
  EXPECT_EQ(post("/api/wallet/stake", stake_body(1000))["success"], true);
  // Cutting from 1500 to 1000 returns another 500: 999.75 + 500 = 1499.75 coins.
  EXPECT_EQ(balance(staker), "1499750000000000000000");
}

// A search over bytes: a std::string carries its length, so a needle holding zero bytes is matched
// whole, in binary files too.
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
  // The key as 32 raw bytes, each pair of hex digits turned into one: "4c" becomes the byte 0x4c.
  // A store that kept the key in binary would escape a search for the digits alone.
  std::string raw;
  for (std::size_t i = 0; i < digits.size(); i += 2) raw += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  // Work that writes to the store and the logs after the answer.
  ASSERT_EQ(node.post("/api/wallet/import-account", json{{"privateKey", secret}}.dump()).status, 200);
  // Killed before the search, so the files no longer change while they are walked.
  node.kill();
  // The digits are searched without their "zSec" prefix, which finds the key whether or not the
  // prefix was written with it.
  for (const std::string& needle : {digits, raw, std::string("hunter2")}) {
    EXPECT_EQ(node.stdout_text().find(needle), std::string::npos);
    EXPECT_EQ(node.stderr_text().find(needle), std::string::npos);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(node.temp_dir())) {
      if (entry.is_regular_file()) {
        EXPECT_FALSE(file_contains(entry.path(), needle)) << entry.path();
      }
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
  // Compared as text, not as parsed JSON, so the order of the keys and the absence of spaces are
  // fixed too.
  EXPECT_EQ(ok.body, R"({"chain_id":1383295057,"error":null,"genesis_lock_ok":true,"genesis_write_ok":true})");
  std::filesystem::remove(node.data_dir() / "genesis.lock");
  const std::string missing = "GENESIS_LOCK_MISSING: " + node.data_dir().string() + "/genesis.lock";
  // Both routes run the check and both report the missing lock, yet the event count below must be
  // 1: the second finding adds no event. The write check stays true throughout, as it does not
  // depend on the lock file.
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

// A FIFO put in the lock's place: the check answers at once that the lock is
// not what it should be, and the chain routes go on answering.
TEST(RestGenesisLock, AFifoInTheLocksPlaceHoldsNothingUp) {
  NodeProcess node;
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto lock = node.data_dir() / "genesis.lock";
  // mkfifo fails when the path already exists, so the real lock has to go first.
  std::filesystem::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it, and here none ever does.
  // The limit of five seconds turns such a hang into a failed test.
  const auto verdict = node.get("/fork/lock/verify", std::chrono::seconds(5));
  ASSERT_EQ(verdict.status, 200) << verdict.error;
  EXPECT_EQ(json::parse(verdict.body)["error"], "GENESIS_LOCK_TAMPERED: hash du verrou ne correspond pas");
  // Asked after the lock check, to show that it left no lock or thread held that the chain routes
  // need.
  EXPECT_EQ(node.get("/api/chain/info", std::chrono::seconds(5)).status, 200);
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
  // Each entry pairs a body with the statuses accepted for it. The first uses a number under many
  // field names, so one body has a wrong type for every route. An empty object may be enough for
  // some routes, hence 200 or 422. The blank body is 2 * 1024 * 1024 + 1 = 2097153 bytes, one over
  // 2 MiB. The last is valid JSON, refused for its content type alone.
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
      // A connection closed without an answer has none of the listed statuses, so it fails here as
      // a server error does. The message shows only the first 30 characters, which keeps the 2 MiB
      // body out of the output.
      EXPECT_NE(std::find(bad.statuses.begin(), bad.statuses.end(), r.status), bad.statuses.end())
          << route << " " << bad.body.substr(0, 30) << " -> " << r.status << " " << r.error << " " << r.body;
    }
  }
  // After 9 routes times 6 bodies, 54 requests, the same process must still be up.
  EXPECT_TRUE(node.running());
}

}  // namespace
