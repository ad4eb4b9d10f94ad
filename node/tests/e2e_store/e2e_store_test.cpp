// The real node program on a full disk and on a damaged store: the change
// that meets a full disk is not confirmed, later ones are refused and change
// nothing, reads go on, everything lands once space is freed; starting on a full disk or on a damaged write-ahead log
// ends with a message and exit code 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using ztest::have_ethers;
using ztest::signer;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kReceiver = "zPub00000000000000000000000000000000000000aa";

// Writes zeros until the file system refuses.
void fill_up(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> chunk(1 << 16);
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

// A producing node whose validator key the test holds, with its data
// directory on a 4 MiB file system of its own. Production waits far beyond
// the test, so only the test's requests add blocks.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(::geteuid() == 0, "mounting a small file system needs root");
    ZTEST_REQUIRE(have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    mount_ = std::make_unique<ztest::TempDir>();
    ZTEST_REQUIRE(::mount("tmpfs", mount_->path().c_str(), "tmpfs", 0, "size=4m") == 0,
                  "cannot mount a tmpfs here: " << std::strerror(errno));
    mounted_ = true;

    validator_ = signer("address " + kSecret);
    ASSERT_EQ(validator_.size(), 44u) << validator_;
    options_ = ztest::validator_node_options(mount_->path(), validator_, kSecret);
    data_dir_ = *options_.data_dir;
    options_.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"}};
  }
  void TearDown() override {
    node_.reset();
    if (mounted_) {
      EXPECT_EQ(::umount2(mount_->path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }

  void start() {
    node_ = std::make_unique<NodeProcess>(options_);
    ASSERT_TRUE(node_->wait_for_health()) << node_->stderr_text();
  }
  json call(const std::string& method, const std::string& params) { return ztest::rpc_call(*node_, method, params); }
  json balance(const std::string& address) { return ztest::account_balance(*node_, address); }
  void mine() {
    ASSERT_EQ(call("mine_block", ztest::signed_mine_block(validator_, kSecret))["result"]["status"], "mined");
  }

  std::unique_ptr<ztest::TempDir> mount_;
  bool mounted_ = false;
  std::string validator_;
  fs::path data_dir_;
  NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
};

TEST_F(FullDisk, WriteRefusedReadsAnswerFreedSpaceWritesAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mine());
  auto transfer = [&](int nonce) {
    return signer(fmt::format("transfer {} {} {} 1000 {}", kSecret, kReceiver, "100000000000000000000", nonce));
  };

  ASSERT_NO_FATAL_FAILURE(fill_up(mount_->path() / "filler"));
  // A write small enough for the tail of a page the log already holds may
  // still go through; the change that meets the full disk is never
  // confirmed: its answer waits for the store, which cannot take it yet, and
  // says its outcome is unknown.
  int nonce = 1, confirmed_before = 0;
  auto first = node_->post("/jsonrpc", ztest::rpc_request("submit_transaction", transfer(nonce++)));
  while (first.status == 200 && confirmed_before < 20) {
    ++confirmed_before;
    first = node_->post("/jsonrpc", ztest::rpc_request("submit_transaction", transfer(nonce++)));
  }
  EXPECT_EQ(first.status, 500) << first.body;
  const json unknown = ztest::answer_json(first.body);
  ASSERT_TRUE(unknown.contains("error")) << first.body;
  EXPECT_EQ(unknown["error"]["code"], -32000);
  EXPECT_EQ(unknown["error"]["data"]["status"], "unknown");
  const std::string first_id = unknown["error"]["data"].value("transaction_id", "");
  EXPECT_EQ(first_id.rfind("zTx", 0), 0u) << first.body;
  EXPECT_NE(unknown["error"]["message"].get<std::string>().find("look it up by its transaction id " + first_id),
            std::string::npos);

  // Until it can, every further change is refused and changes nothing, a
  // block mine_block asks for among them; reads answer. A refusal says what
  // failed and what to do, never the store's own text (which names the data
  // directory's files): that is logged once. The newest block named is the
  // last one stored: the held change's block is not, yet.
  const json latest = call("get_latest_block", "[]");
  const json sender_balance = balance(validator_);
  const json receiver_balance = balance(kReceiver);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const json refused = call("submit_transaction", transfer(nonce));
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    const std::string message = refused["error"]["message"];
    EXPECT_EQ(message.rfind("Failed to store block: The store cannot take writes: ", 0), 0u) << message;
    const json mined = ztest::rpc_try(*node_, "mine_block", ztest::signed_mine_block(validator_, kSecret));
    ASSERT_TRUE(mined.contains("error")) << mined.dump();
    const std::string mine_refusal = mined["error"]["message"];
    EXPECT_EQ(mine_refusal.rfind("Failed to store mined block: The store cannot take writes: ", 0), 0u)
        << mine_refusal;
    for (const std::string& text : {message, mine_refusal}) {
      EXPECT_EQ(text.find(data_dir_.string()), std::string::npos) << text;
      EXPECT_EQ(text.find("IO error"), std::string::npos) << text;
    }
    EXPECT_EQ(call("get_latest_block", "[]"), latest);
    EXPECT_EQ(balance(validator_), sender_balance);
    EXPECT_EQ(balance(kReceiver), receiver_balance);
  }
  ASSERT_TRUE(node_->running()) << node_->stderr_text();
  const std::string err = node_->stderr_text();
  EXPECT_NE(err.find("Store write failed: IO error: No space left on device"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to store"), std::string::npos) << err;

  // Freed space: the held change lands first, then new ones are confirmed again.
  fs::remove(mount_->path() / "filler");
  json done;
  ASSERT_TRUE(ztest::eventually([&] {
    done = ztest::rpc_try(*node_, "submit_transaction", transfer(nonce));
    return done.contains("result");
  })) << done.dump();
  EXPECT_EQ(done["result"]["status"], "confirmed");
  // 100 coins a transfer, less the 0.01 % royalty.
  const std::string received = std::to_string(99'990 * (confirmed_before + 2)) + "000000000000000";
  EXPECT_EQ(done["result"]["block_height"], latest["result"]["height"].get<int>() + 2);
  EXPECT_EQ(balance(kReceiver), received);
  // The change of unknown outcome landed, and is found by the id its answer named.
  const json found = call("get_transaction_details", R"({"transaction_id":")" + first_id + R"("})");
  EXPECT_TRUE(found.contains("result")) << found.dump();

  // Stored for good: killed and started again, both transfers are there.
  const json after = call("get_latest_block", "[]");
  node_->kill();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call("get_latest_block", "[]"), after);
  EXPECT_EQ(balance(kReceiver), received);
}

TEST_F(FullDisk, StartOnAFullDiskExitsOneWithAMessage) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mine());
  node_->kill();
  ASSERT_NO_FATAL_FAILURE(fill_up(mount_->path() / "filler"));
  node_ = std::make_unique<NodeProcess>(options_);
  EXPECT_EQ(node_->wait_exit(), 1) << node_->stderr_text();
  const std::string err = node_->stderr_text();
  EXPECT_NE(err.find("Failed to initialize storage: IO error: No space left on device"), std::string::npos) << err;
  EXPECT_NE(err.find(data_dir_.string()), std::string::npos) << err;
  EXPECT_EQ(err.find("[STARTUP] init chain..."), std::string::npos) << err;
}

TEST(DamagedStore, FlippedByteInTheLogStopsStartNamingTheStore) {
  ztest::TempDir dir;
  const fs::path data = dir.path() / "data";
  NodeOptions options;
  options.data_dir = data;
  {
    NodeProcess first(options);
    ASSERT_TRUE(first.wait_for_health()) << first.stderr_text();
  }  // killed: the start-up writes are in the log only
  fs::path log_file;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().extension() == ".log") log_file = entry.path();
  ASSERT_FALSE(log_file.empty());
  const auto middle = static_cast<std::streamoff>(fs::file_size(log_file) / 2);
  {
    std::fstream f(log_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(middle);
    const char c = static_cast<char>(f.get());
    f.seekp(middle);
    f.put(static_cast<char>(c ^ 0x01));
  }
  NodeProcess again(options);
  EXPECT_EQ(again.wait_exit(), 1) << again.stderr_text();
  const std::string err = again.stderr_text();
  EXPECT_NE(err.find("Failed to initialize storage: The store at " + data.string() + " is damaged: Corruption"),
            std::string::npos)
      << err;
}

}  // namespace
