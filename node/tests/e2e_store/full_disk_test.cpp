// The real node program on a data directory whose own small disk the test
// fills and frees again: while no write can succeed the writes are refused
// and the health answers say so beside their "OK", and once space is back
// writes are taken again by the same process, no restart. A block made in
// memory whose write the full disk stopped is handed to no peer or relay,
// and no line tells what it paid: killed and started again, the primary
// makes another block at its height and its peers stay on its chain. The
// disk is a tmpfs the test mounts itself (root only: elsewhere the test is
// skipped, and under CI it fails, as every missing prerequisite does).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
#include "znet/raw_peer.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ztest::NodeProcess;
using namespace std::chrono_literals;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// A small tmpfs mounted for the test, unmounted when it ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Grows a file until the disk has no room left.
  void fill(const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string chunk(1 << 16, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

ztypes::SecretKey32 secret_key() {
  ztypes::SecretKey32 key{};
  const auto bytes = ztypes::hex_decode(kSecret).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string signature_of(std::span<const std::uint8_t> bytes, std::uint64_t salt) {
  std::array<std::uint8_t, 32> entropy{};
  for (int b = 0; b < 8; ++b) entropy[b] = static_cast<std::uint8_t>(salt >> (8 * b));
  return ztypes::sign_message(bytes, secret_key(), entropy).value();
}

// mine_block's parameters for `validator`, signed anew with `salt`.
std::string mine_params(const std::string& validator, std::uint64_t salt) {
  const std::string text = "mine_block:" + validator;
  return fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", validator,
                     signature_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), salt));
}

// submit_transaction's parameters: `amount` from `validator` to an address
// made of `to`, signed with `salt`.
std::string transfer_params(const std::string& validator, std::uint64_t to, ztypes::Amount amount, std::uint64_t nonce,
                            std::uint64_t salt) {
  ztx::ZTx tx{validator, fmt::format("zPub{:040x}", to), amount, 1000, nonce, "", {}};
  tx.signature = signature_of(ztx::signing_bytes(tx), salt);
  std::string params;
  ztx::tx_to_json(tx, params);
  return params;
}

// Keeps the disk full until stopped, even when an assertion ends the test
// early: whatever the store gives back (a flush lets go of a log) it takes,
// as other users of a real disk would.
class Filler {
 public:
  Filler(SmallDisk& disk, fs::path file)
      : thread_([this, &disk, file = std::move(file)] {
          while (keep_full_) {
            disk.fill(file);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Filler() { stop(); }
  void stop() {
    keep_full_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> keep_full_{true};
  std::thread thread_;
};

// A validator node's options on a small disk of its own, mounted for the test.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(::geteuid() == 0, "mounting a small disk for the data directory needs root");
    disk.emplace(mount_point, "24m");
    ZTEST_REQUIRE(disk->mounted(), "mounting a tmpfs failed: " << disk->error());
    how.p2p_port = ztest::free_port();
    options = ztest::validator_node_options(mount_point, validator, kSecret, how);
    // A small memtable: the store switches logs and flushes within a few writes,
    // as a busy node's does, so the disk fills while a flush is due.
    options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"}, {"ZANVO_TEST_STORE_BUFFER_KB", "256"}};
  }

  ztest::TempDir dir;
  const fs::path mount_point = dir.path() / "disk";
  std::optional<SmallDisk> disk;
  const std::string validator = ztypes::native_address_text(
      ztypes::public_key_to_address(ztypes::key_pair_from_secret(secret_key()).value().public_key));
  ztest::ValidatorConfig how;
  ztest::NodeOptions options;
};

TEST_F(FullDisk, WritesAreTakenAgainWithoutARestartOnceSpaceIsBack) {
  NodeProcess node(options);
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  // The validator's reward funds the transfers.
  const json funded = ztest::rpc_try(node, "mine_block", mine_params(validator, 1));
  ASSERT_EQ(funded["result"]["status"], "mined") << funded.dump();
  std::uint64_t nonce = 0;
  // A signed transfer answered as done: the write went through and was synced.
  const auto transferred = [&] {
    ++nonce;
    const json answer =
        ztest::rpc_try(node, "submit_transaction", transfer_params(validator, 0xf00000 + nonce, 1000, nonce, nonce));
    return answer.contains("result") && answer["result"]["status"] == "confirmed";
  };
  // Both health answers: "OK" whatever the store does, and the header while
  // writes are refused.
  const auto writes_refused = [&] {
    auto health = node.get("/health");
    auto rest = node.get("/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK");
    EXPECT_EQ(rest.body, "OK");
    const auto header = health.headers.find("x-zanvo-writes");
    EXPECT_EQ(header != health.headers.end(), rest.headers.contains("x-zanvo-writes"));
    return header != health.headers.end() && header->second == "refused";
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(transferred());
  EXPECT_FALSE(writes_refused());

  // Full, and kept full.
  Filler filler(*disk, mount_point / "filler");
  // Writes fill what little room is left, then are refused; the node keeps
  // answering, and says writes are refused beside its "OK". Held so for a
  // while, with writes coming in.
  EXPECT_TRUE(ztest::eventually([&] { return !transferred(); }, 60s)) << node.stderr_text();
  EXPECT_TRUE(ztest::eventually(writes_refused, 10s)) << node.stderr_text();
  const auto full_until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < full_until) {
    (void)transferred();
    std::this_thread::sleep_for(100ms);
  }
  // The block whose write met the full disk is held in memory, above the
  // tip the node names.
  const auto named_tip = [&] {
    const json latest = ztest::rpc_try(node, "get_latest_block", "[]");
    return latest.contains("result") ? latest["result"]["height"].get<std::uint64_t>() : 0;
  };
  const json number = ztest::rpc_try(node, "eth_blockNumber", "[]");
  ASSERT_TRUE(number.contains("result")) << number.dump();
  const std::uint64_t held = std::stoull(number["result"].get<std::string>(), nullptr, 16);
  EXPECT_LT(named_tip(), held);
  filler.stop();

  fs::remove(mount_point / "filler");
  // Once the store has it, it is named with no write after it.
  EXPECT_TRUE(ztest::eventually([&] { return named_tip() == held; }, 30s))
      << "the tip stayed at " << named_tip() << " below " << held << "\n" << node.stderr_text();
  EXPECT_TRUE(ztest::eventually(transferred, 30s)) << node.stderr_text();
  EXPECT_TRUE(ztest::eventually([&] { return !writes_refused(); }, 30s)) << node.stderr_text();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(transferred()) << node.stderr_text();
  EXPECT_FALSE(writes_refused());
  EXPECT_TRUE(node.running()) << "the node was restarted";
}

// A primary whose disk fills: the write that meets it leaves a block in
// memory the store never holds, and the node is killed. Its peers must not
// have taken that block, or the block the restarted primary makes at its
// height splits them off for good.
TEST_F(FullDisk, ABlockTheStoreNeverHeldReachesNoPeerAndTheirChainSurvivesAKill) {
  auto primary = std::make_unique<NodeProcess>(options);
  ASSERT_TRUE(primary->wait_for_health()) << primary->stderr_text();
  ASSERT_TRUE(primary->wait_for_stdout(fmt::format("🔌 P2P listener on :{}", how.p2p_port)));
  options.env["PORT"] = std::to_string(primary->port());  // a restart answers where the first start did

  std::uint64_t salt = 0;
  const auto mine = [&]() {
    return primary->post("/jsonrpc", ztest::rpc_request("mine_block", mine_params(validator, ++salt)));
  };
  const auto mined = [](const ztest::HttpResponse& r) {
    const json answer = ztest::answer_json(r.body);
    return r.status == 200 && answer.contains("result") && answer["result"]["status"] == "mined";
  };
  std::uint64_t nonce = 0;
  const auto transfer = [&](const NodeProcess& to_node) {
    ++nonce;
    // A coin: its royalty (a ten-thousandth) goes to the pool the next block pays out.
    const std::string params = transfer_params(validator, 0xe00000 + nonce, ztypes::kUnitsPerCoin, nonce, 1000 + nonce);
    return to_node.post("/jsonrpc", ztest::rpc_request("submit_transaction", params));
  };
  const auto held_height = [](const NodeProcess& node) {
    const json number = ztest::rpc_try(node, "eth_blockNumber", "[]");
    return number.contains("result") ? std::stoull(number["result"].get<std::string>(), nullptr, 16) : 0;
  };
  const auto royalty_lines = [](const NodeProcess& node) {
    std::size_t n = 0;
    for (const auto& line : node.stdout_lines()) n += line.find("💰 Royalties quotidiennes") != std::string::npos;
    return n;
  };

  ASSERT_TRUE(mined(mine()));
  NodeProcess relay(ztest::NodeOptions{.env = {{"PRIMARY_NODE_URL", primary->base_url()}}});
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  p2p_test::FollowerFiles follower_files(fmt::format("127.0.0.1:{}", how.p2p_port));
  auto follower = follower_files.start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ztest::answer_json(transfer(*primary).body).contains("result"));
  const auto peers_on_primary_tip = [&] {
    const p2p_test::Tip tip = p2p_test::tip_of(*primary);
    for (const NodeProcess* peer : {&relay, follower.get()})
      if (!ztest::eventually([&] { return p2p_test::tip_of(*peer) == tip; }, 60s)) return false;
    return true;
  };
  ASSERT_TRUE(peers_on_primary_tip()) << relay.stderr_text() << follower->stdout_text();
  const std::size_t royalties_before = royalty_lines(*primary);

  // Kept full until stopped.
  Filler filler(*disk, mount_point / "filler");
  // Transfers are sealed and stored while the disk still takes them (each
  // adds to the royalty pool); the first whose write it stops is answered
  // with an unknown outcome, and its block stays held in memory.
  std::optional<ztest::HttpResponse> unknown;
  EXPECT_TRUE(ztest::eventually([&] {
    auto r = transfer(*primary);
    const json answer = ztest::answer_json(r.body);
    if (!(r.status == 200 && answer.contains("result") && answer["result"]["status"] == "confirmed")) unknown = r;
    return unknown.has_value();
  }, 60s)) << primary->stderr_text();
  ASSERT_TRUE(unknown.has_value());
  ASSERT_EQ(unknown->status, 500) << unknown->body;
  ASSERT_EQ(ztest::answer_json(unknown->body)["error"]["data"]["status"], "unknown") << unknown->body;
  // Every block asked of mine_block now is refused, and pays nothing.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(mined(mine()));
  // The block the unknown outcome left in memory, above the last one stored.
  const std::uint64_t unstored = held_height(*primary);
  ASSERT_GT(unstored, 0u);
  const std::uint64_t stored = unstored - 1;

  // Named to no one, served to no one: a relay's catch-up, a passed-on
  // write's answer, a TCP peer's height exchange and block request.
  EXPECT_EQ(ztest::rpc_try(*primary, "get_latest_block", "[]")["result"]["height"], stored) << "named as the tip";
  EXPECT_EQ(ztest::rpc_try(*primary, "get_full_block", fmt::format(R"({{"height":{}}})", unstored))["error"]["message"],
            "Block not found");
  const ztest::HttpResponse passed = transfer(relay);
  ASSERT_TRUE(passed.headers.contains("x-zanvo-tip-index")) << passed.status << passed.body;
  EXPECT_EQ(passed.headers.at("x-zanvo-tip-index"), std::to_string(stored));
  EXPECT_LT(held_height(relay), unstored);
  znet_test::RawClient peer(how.p2p_port);
  ASSERT_TRUE(peer.send_all(znet_test::frame(znet::Height{0})));
  ASSERT_TRUE(peer.send_all(znet_test::frame(znet::GetBlocks{stored, unstored})));
  std::optional<znet::Blocks> served;
  for (int frames = 0; frames < 50 && !served; ++frames) {
    auto message = peer.next();
    ASSERT_TRUE(message.has_value()) << "the primary answered no block request";
    if (auto* height = std::get_if<znet::Height>(&*message)) EXPECT_LT(height->height, unstored) << "named as the tip";
    if (auto* blocks = std::get_if<znet::Blocks>(&*message)) served = *blocks;
  }
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(served->blocks.empty());
  EXPECT_EQ(served->blocks.back().index, stored) << "served to a peer";
  EXPECT_EQ(royalty_lines(*primary), royalties_before) << "a payout told for a block the store never held";

  // Killed before the disk has room again: the block is lost with it.
  primary->kill();
  filler.stop();
  fs::remove(mount_point / "filler");
  primary = std::make_unique<NodeProcess>(options);
  ASSERT_TRUE(primary->wait_for_health()) << primary->stderr_text();
  ASSERT_EQ(ztest::rpc_try(*primary, "get_latest_block", "[]")["result"]["height"], stored);
  ASSERT_TRUE(mined(mine())) << primary->stderr_text();
  ASSERT_TRUE(mined(mine())) << primary->stderr_text();
  EXPECT_TRUE(peers_on_primary_tip()) << "a peer left on the lost block's branch\n"
                                      << relay.stderr_text() << follower->stdout_text() << follower->stderr_text();
}

}  // namespace
