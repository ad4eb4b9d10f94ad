// The real node program answers a transfer only once the store's log is
// synced: 32 transfers in flight over HTTP, the node killed (SIGKILL) after a
// whole burst and again right after the first answer of another, and every
// transfer answered as done is found after the restart with the balances it
// made. RocksDB's own count of log syncs (a hook of the test build) shows the
// syncs happen; a kill cannot show that by itself. A sync made to fail (a hook
// too) gives an answer of unknown outcome, and peers hear of its block only
// once the reopened store synced it.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "znet/raw_peer.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ztest::NodeProcess;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr int kInFlight = 32;
const std::string kAmount = "1000000000000000000";  // one coin

ztypes::SecretKey32 secret_key() {
  ztypes::SecretKey32 key{};
  const auto bytes = ztypes::hex_decode(kSecret).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string sign(std::span<const std::uint8_t> bytes, std::uint64_t salt) {
  std::array<std::uint8_t, 32> entropy{};
  for (int b = 0; b < 8; ++b) entropy[b] = static_cast<std::uint8_t>(salt >> (8 * b));
  return ztypes::sign_message(bytes, secret_key(), entropy).value();
}

class DurableTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = ztypes::key_pair_from_secret(secret_key());
    validator_ = ztypes::native_address_text(ztypes::public_key_to_address(pair.value().public_key));
    ztest::ValidatorConfig how;
    how.p2p_port = p2p_port_;
    options_ = ztest::validator_node_options(dir_.path(), validator_, kSecret, how);
    options_.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"},
                    {"ZANVO_TEST_LOG_SYNCS_FILE", (dir_.path() / "syncs").string()},
                    {"ZANVO_TEST_FAIL_SYNC_FILE", fail_sync_file().string()}};
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string text = "mine_block:" + validator_;
    const std::string mined = fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", validator_,
                                          sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 1));
    ASSERT_EQ(call("mine_block", mined)["result"]["status"], "mined");
  }

  void start() {
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }
  json call(const std::string& method, const std::string& params) { return ztest::rpc_call(*node_, method, params); }
  json balance(const std::string& address) { return ztest::account_balance(*node_, address); }
  // While it exists, the next log sync fails (and removes it).
  fs::path fail_sync_file() const { return dir_.path() / "fail-sync"; }
  std::uint64_t log_syncs() {
    std::uint64_t count = 0;
    std::ifstream(dir_.path() / "syncs") >> count;
    return count;
  }

  // A signed transfer of one coin to a receiver of its own.
  std::string transfer_to(const std::string& receiver) {
    ztx::ZTx tx{validator_, receiver, ztypes::kUnitsPerCoin, 1000, ++nonce_, "", {}};
    tx.signature = sign(ztx::signing_bytes(tx), nonce_);
    std::string text;
    ztx::tx_to_json(tx, text);
    return text;
  }
  std::vector<std::string> receivers(int round) {
    std::vector<std::string> out;
    for (int i = 0; i < kInFlight; ++i) out.push_back(fmt::format("zPub{:040x}", 0xd00000 + round * 100 + i));
    return out;
  }

  // Posts every transfer at once, one connection each; `on_confirmed` runs
  // on the thread whose transfer was answered as confirmed. Which were.
  std::vector<bool> burst(const std::vector<std::string>& to, const std::function<void()>& on_confirmed) {
    std::vector<std::string> bodies;
    for (const auto& receiver : to) bodies.push_back(ztest::rpc_request("submit_transaction", transfer_to(receiver)));
    std::vector<bool> confirmed(to.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < to.size(); ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < static_cast<int>(to.size())) std::this_thread::yield();
        const auto r = ztest::http_post(node_->base_url() + "/jsonrpc", bodies[i]);
        const json answer = ztest::answer_json(r.body);
        if (r.status == 200 && answer.contains("result") && answer["result"]["status"] == "confirmed") {
          confirmed[i] = true;
          on_confirmed();
        }
      });
    for (auto& t : threads) t.join();
    return confirmed;
  }

  ztest::TempDir dir_;
  const std::uint16_t p2p_port_ = ztest::free_port();
  std::string validator_;
  ztest::NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
  std::uint64_t nonce_ = 1000;
};

TEST_F(DurableTransfers, EveryAnsweredTransferSurvivesAKillAfterTheAnswer) {
  // A whole burst answered, then killed: all of it is there, read answers unchanged.
  const auto first_round = receivers(1);
  const json sender_before = balance(validator_);
  const std::uint64_t syncs_before = log_syncs();
  const auto all = burst(first_round, [] {});
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(all[i]) << first_round[i];
  EXPECT_TRUE(ztest::eventually([&] { return log_syncs() > syncs_before; }))
      << "no write-ahead log sync was counted for " << kInFlight << " answered transfers";
  const json one_received = balance(first_round[0]);
  const json sender_after = balance(validator_);
  EXPECT_NE(sender_after, sender_before);
  const json latest = call("get_latest_block", "[]");
  node_->kill();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call("get_latest_block", "[]"), latest);
  EXPECT_EQ(balance(validator_), sender_after);
  for (const auto& receiver : first_round) EXPECT_EQ(balance(receiver), one_received) << receiver;

  // Killed the moment the first answer arrives, with the rest in flight.
  const auto second_round = receivers(2);
  std::once_flag killed;
  const pid_t pid = node_->pid();
  const auto answered = burst(second_round, [&] { std::call_once(killed, [pid] { ::kill(pid, SIGKILL); }); });
  node_->kill();
  ASSERT_NO_FATAL_FAILURE(start());
  int present = 0;
  for (std::size_t i = 0; i < second_round.size(); ++i) {
    const json got = balance(second_round[i]);
    if (answered[i]) {
      EXPECT_EQ(got, one_received) << "answered transfer lost: " << second_round[i];
    }
    if (got == one_received) ++present;
  }
  EXPECT_GE(present, 1);
  // The sender paid for exactly the transfers that are there.
  const auto units = [](const json& text) {
    unsigned __int128 n = 0;
    for (char c : text.get<std::string>()) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
  };
  const auto per_transfer = (units(sender_before) - units(sender_after)) / kInFlight;
  EXPECT_TRUE(units(sender_after) - units(balance(validator_)) == per_transfer * present);
}

// A failed log sync in the real program: the transfer it covered is answered
// with an unknown outcome naming its id; the store is reopened before writes
// go on; the transfer lands (found by its id, refused when sent again, there
// after a kill). Peers hear only of blocks a sync covered: the transfer's
// block once the reopening synced it, with no write after it, then the next
// transfer's.
TEST_F(DurableTransfers, FailedSyncAnswersUnknownOutcomeAndAnnouncesOnlySyncedBlocks) {
  ASSERT_TRUE(node_->wait_for_stdout(fmt::format("🔌 P2P listener on :{}", p2p_port_)));
  znet_test::RawClient peer(p2p_port_);
  ASSERT_TRUE(peer.send_all(znet_test::frame(znet::GetBlocks{0, 0})));
  ASSERT_TRUE(peer.next_blocks().has_value());  // connected, and answered

  const auto to = receivers(3);
  const std::string first = transfer_to(to[0]);
  std::ofstream(fail_sync_file()).put('x');
  const auto answer = ztest::http_post(node_->base_url() + "/jsonrpc", ztest::rpc_request("submit_transaction", first));
  EXPECT_EQ(answer.status, 500) << answer.body;
  const json unknown = ztest::answer_json(answer.body);
  ASSERT_TRUE(unknown.contains("error")) << answer.body;
  EXPECT_EQ(unknown["error"]["data"]["status"], "unknown");
  const std::string id = unknown["error"]["data"].value("transaction_id", "");
  ASSERT_EQ(id.rfind("zTx", 0), 0u) << answer.body;
  EXPECT_TRUE(node_->wait_for_stderr("🛑 Write-ahead log sync failed: IO error: injected sync failure"))
      << node_->stderr_text();
  EXPECT_TRUE(node_->wait_for_stderr("✅ Store reopened after the failed sync")) << node_->stderr_text();
  const json details = call("get_transaction_details", R"({"transaction_id":")" + id + R"("})");
  ASSERT_TRUE(details.contains("result")) << details.dump();
  const std::uint64_t failed_block = details["result"]["block_height"].get<std::uint64_t>();
  // The next block announced from `failed_block` on (the block mined before,
  // synced then, may reach the peer late).
  const auto next_announced = [&]() -> std::optional<std::uint64_t> {
    for (int frames = 0; frames < 50; ++frames) {
      auto message = peer.next();
      if (!message) return std::nullopt;
      if (auto* block = std::get_if<znet::NewBlock>(&*message); block && block->block.index >= failed_block)
        return block->block.index;
    }
    return std::nullopt;
  };
  EXPECT_EQ(next_announced(), failed_block) << "the block whose sync failed was not handed on once the store had it";

  const json second = call("submit_transaction", transfer_to(to[1]));
  ASSERT_EQ(second["result"]["status"], "confirmed") << second.dump();
  EXPECT_EQ(next_announced(), second["result"]["block_height"].get<std::uint64_t>());

  EXPECT_EQ(call("submit_transaction", first)["error"]["message"], "Transaction already processed");
  const json credited = balance(to[1]);
  EXPECT_EQ(balance(to[0]), credited);
  node_->kill();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(balance(to[0]), credited);
  EXPECT_EQ(balance(to[1]), credited);
}

}  // namespace
