// The real node program on a data directory whose own small disk the test
// fills and frees again: while no write can succeed the writes are refused
// and the health answers say so beside their "OK", and once space is back
// writes are taken again by the same process, no restart. The disk is a
// tmpfs the test mounts itself (root only: elsewhere the test is skipped, and
// under CI it fails, as every missing prerequisite does).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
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

TEST(FullDisk, WritesAreTakenAgainWithoutARestartOnceSpaceIsBack) {
  ztest::TempDir dir;
  const fs::path mount_point = dir.path() / "disk";
  ZTEST_REQUIRE(::geteuid() == 0, "mounting a small disk for the data directory needs root");
  SmallDisk disk(mount_point, "24m");
  ZTEST_REQUIRE(disk.mounted(), "mounting a tmpfs failed: " << disk.error());

  const std::string validator = ztypes::native_address_text(
      ztypes::public_key_to_address(ztypes::key_pair_from_secret(secret_key()).value().public_key));
  ztest::ValidatorConfig how;
  how.p2p_port = ztest::free_port();
  auto options = ztest::validator_node_options(mount_point, validator, kSecret, how);
  // A small memtable: the store switches logs and flushes within a few writes,
  // as a busy node's does, so the disk fills while a flush is due.
  options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"}, {"ZANVO_TEST_STORE_BUFFER_KB", "256"}};
  NodeProcess node(options);
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  // The validator's reward funds the transfers.
  const std::string text = "mine_block:" + validator;
  const json funded = ztest::rpc_try(
      node, "mine_block",
      fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", validator,
                  signature_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 1)));
  ASSERT_EQ(funded["result"]["status"], "mined") << funded.dump();
  std::uint64_t nonce = 0;
  // A signed transfer answered as done: the write went through and was synced.
  const auto transferred = [&] {
    ++nonce;
    ztx::ZTx tx{validator, fmt::format("zPub{:040x}", 0xf00000 + nonce), 1000, 1000, nonce, "", {}};
    tx.signature = signature_of(ztx::signing_bytes(tx), nonce);
    std::string params;
    ztx::tx_to_json(tx, params);
    const json answer = ztest::rpc_try(node, "submit_transaction", params);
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

  // Full, and kept full: whatever the store gives back (a flush lets go of
  // a log) the filler takes, as other users of a real disk would.
  std::atomic<bool> keep_full{true};
  std::thread filler([&] {
    while (keep_full) {
      disk.fill(mount_point / "filler");
      std::this_thread::sleep_for(20ms);
    }
  });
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
  keep_full = false;
  filler.join();

  fs::remove(mount_point / "filler");
  EXPECT_TRUE(ztest::eventually(transferred, 30s)) << node.stderr_text();
  EXPECT_TRUE(ztest::eventually([&] { return !writes_refused(); }, 30s)) << node.stderr_text();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(transferred()) << node.stderr_text();
  EXPECT_FALSE(writes_refused());
  EXPECT_TRUE(node.running()) << "the node was restarted";
}

}  // namespace
