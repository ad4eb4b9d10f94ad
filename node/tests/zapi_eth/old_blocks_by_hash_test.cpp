// Blocks older than the window are found by their hash as by their number:
// eth_getBlockByHash, get_block_by_hash, eth_getLogs {blockHash} and a
// filter of that block answer what the number answers, from memory or from
// the store alone, before and after a restart, and on a store written before
// it kept the blocks' ids. The store is read on the answer runners, never
// where the request is taken.
#include <gtest/gtest.h>

#include "eth_node.hpp"
#include "off_lock.hpp"
#include "storage/memory_store.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zchain/block_ids.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

constexpr std::size_t kWindow = 3;

// A hash's digits in upper case.
std::string upper_digits(const std::string& hash) {
  std::string digits = hash.substr(2);
  for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digits;
}

class OldBlocksByHash : public ::testing::Test {
 protected:
  void SetUp() override {
    node.fund(wallet.native, 10 * kCoin);
    const std::string emitter = node.deploy(wallet, nonce, log_emitter());
    const std::string tx =
        send({.nonce = nonce++, .gas_limit = 100'000, .to = address_bytes(emitter), .data = Bytes(32, 0x5a)});
    const json receipt = node.result("eth_getTransactionReceipt", "[" + q(tx) + "]");
    number = receipt["blockNumber"];
    hash = receipt["blockHash"];
    for (std::size_t i = 0; i <= kWindow; ++i) send({.nonce = nonce++, .to = Bytes(20, 0x44), .value = 1});
    ASSERT_GT(node.chain().blocks.front().index, std::stoull(number.substr(2), nullptr, 16));
  }

  std::string send(const Wallet::Tx& t) { return node.send(wallet, t); }

  // The answer, checked to be made with the chain lock let go and with no
  // store read before it was made.
  json off_lock(const std::string& method, const std::string& params) {
    const MadeWatched got = call_watching_made(node, method, params);
    EXPECT_GE(got.made, 1) << method;
    EXPECT_TRUE(got.lock_free) << method << ": made with the chain lock held";
    EXPECT_EQ(got.read_before, 0) << method << ": the store was read where the request is taken";
    return got.answer;
  }

  // The old block by hash answers as by number.
  void expect_found_by_hash(const std::string& when) {
    SCOPED_TRACE(when);
    for (const char* full : {"false", "true"}) {
      const json by_number = node.result("eth_getBlockByNumber", "[" + q(number) + "," + full + "]");
      ASSERT_TRUE(by_number.is_object());
      ASSERT_EQ(by_number["hash"], hash);
      EXPECT_EQ(off_lock("eth_getBlockByHash", "[" + q(hash) + "," + full + "]")["result"], by_number) << full;
    }
    // The node's own form of the id finds it too.
    EXPECT_EQ(node.result("eth_getBlockByHash", "[" + q("zTx" + hash.substr(2)) + ",false]")["number"], number);
    // So does the native method, as the explorer follows a hash: the block
    // get_block answers for its height; other spellings of the id find none.
    const std::string id = "zTx" + hash.substr(2);
    const json native = node.result("get_block", "{\"height\":" + std::to_string(std::stoull(number, nullptr, 16)) + "}");
    ASSERT_EQ(native["hash"], id);
    EXPECT_EQ(off_lock("get_block_by_hash", "{\"hash\":" + q(id) + "}")["result"], native);
    std::string upper = id;
    for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    for (const std::string& other : {upper, hash, "zTx" + std::string(63, '0') + "1"})
      EXPECT_EQ(node.call("get_block_by_hash", "{\"hash\":" + q(other) + "}")["error"],
                json({{"code", -32000}, {"message", "Block not found"}}))
          << other;
    const json logs = node.result("eth_getLogs", "[{\"fromBlock\":" + q(number) + ",\"toBlock\":" + q(number) + "}]");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(off_lock("eth_getLogs", "[{\"blockHash\":" + q(hash) + "}]")["result"], logs);
    const std::string filter = node.result("eth_newFilter", "[{\"blockHash\":" + q(hash) + "}]");
    EXPECT_EQ(node.result("eth_getFilterLogs", "[" + q(filter) + "]"), logs);
    // Its hash in upper-case digits names it as well, wherever a hash is read.
    const std::string shouted = q("0x" + upper_digits(hash));
    EXPECT_EQ(node.result("eth_getBlockByHash", "[" + shouted + ",false]")["hash"], hash);
    EXPECT_EQ(node.result("eth_getLogs", "[{\"blockHash\":" + shouted + "}]"), logs);
    const std::string shouted_filter = node.result("eth_newFilter", "[{\"blockHash\":" + shouted + "}]");
    EXPECT_EQ(node.result("eth_getFilterLogs", "[" + q(shouted_filter) + "]"), logs);
    EXPECT_EQ(node.call("eth_getBalance", "[" + q(wallet.evm) + ",{\"blockHash\":" + shouted + "}]")["error"]["message"],
              "historical state is not available");
    // The genesis block, the oldest of all.
    EXPECT_EQ(node.result("eth_getBlockByHash", "[" + q(kGenesisHash) + ",false]"),
              node.result("eth_getBlockByNumber", "[\"0x0\",false]"));
    // A hash no block has.
    const std::string unknown = q("0x" + std::string(63, '0') + "1");
    EXPECT_EQ(off_lock("eth_getBlockByHash", "[" + unknown + "]")["result"], nullptr);
    EXPECT_EQ(node.call("eth_getLogs", "[{\"blockHash\":" + unknown + "}]")["error"],
              json({{"code", -32000}, {"message", "unknown block"}}));
  }

  EthNode node{{.window = kWindow}};
  Wallet wallet{0x84};
  std::uint64_t nonce = 0;
  std::string number, hash;
};

TEST_F(OldBlocksByHash, FoundAsByNumberWhateverTheirAge) {
  expect_found_by_hash("left the window");
  node.reopen();
  expect_found_by_hash("after a restart");
  // A store written before it kept the blocks' ids: they are written at the
  // next opening.
  auto& store = dynamic_cast<storage::MemoryStore&>(node.store());
  ASSERT_TRUE(store.remove_range(zchain::kBlockIdPrefix, "state:blockid;").ok());
  ASSERT_TRUE(store.remove("state:blockids").ok());
  node.reopen();
  expect_found_by_hash("on a store written without the ids");
  // Entries that are not whole (their build at opening failed) answer no
  // "not found": the stored blocks are read for the id.
  ASSERT_TRUE(store.remove_range(zchain::kBlockIdPrefix, "state:blockid;").ok());
  node.chain().books.block_ids_whole = false;
  expect_found_by_hash("with the ids not whole");
}

}  // namespace
}  // namespace zapi::eth_testing
