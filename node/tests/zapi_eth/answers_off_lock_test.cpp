// Answers read from the chain that can be large (logs, receipts, blocks) are
// made with the chain lock let go: at the point each one is made, another
// thread takes the lock at once. Their receipts in memory or only in the
// store (after a restart) answer the same either way.
#include <gtest/gtest.h>

#include <map>

#include "eth_node.hpp"
#include "off_lock.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

constexpr std::size_t kLogs = 3'000;

class AnswersOffLock : public ::testing::Test {
 protected:
  void SetUp() override {
    node.fund(wallet.native, 10 * kCoin);
    const std::string contract = node.deploy(wallet, nonce, log_looper());
    filter = node.result("eth_newFilter", "[{}]");
    tx = send({.nonce = nonce++, .gas_limit = 2'000'000, .to = address_bytes(contract), .data = count_word(kLogs)});
    const json receipt = node.result("eth_getTransactionReceipt", "[" + q(tx) + "]");
    ASSERT_EQ(receipt["logs"].size(), kLogs);
    block = receipt["blockNumber"];
    block_hash = receipt["blockHash"];
  }

  std::string send(const Wallet::Tx& t) { return node.send(wallet, t); }

  EthNode node;
  Wallet wallet{0x83};
  std::uint64_t nonce = 0;
  std::string filter, tx, block, block_hash;
};

TEST_F(AnswersOffLock, LogsReceiptsAndBlocksAreMadeWithTheChainLockLetGo) {
  struct Case {
    const char* name;
    std::string method, params;
    std::size_t logs;  // in the answer
    bool after_restart;  // filters are the node's memory, gone after a restart
  };
  const std::string one_block = "{\"fromBlock\":" + q(block) + ",\"toBlock\":" + q(block) + "}";
  const std::vector<Case> cases = {
      {"eth_getLogs by number", "eth_getLogs", "[" + one_block + "]", kLogs, true},
      {"eth_getLogs by hash", "eth_getLogs", "[{\"blockHash\":" + q(block_hash) + "}]", kLogs, true},
      {"eth_getLogs over every block", "eth_getLogs", "[{\"fromBlock\":\"earliest\"}]", kLogs, true},
      {"eth_getFilterLogs", "eth_getFilterLogs", "", kLogs, true},
      {"eth_getFilterChanges", "eth_getFilterChanges", "[" + q(filter) + "]", kLogs, false},
      {"eth_getTransactionReceipt", "eth_getTransactionReceipt", "[" + q(tx) + "]", kLogs, true},
      {"eth_getBlockByNumber", "eth_getBlockByNumber", "[" + q(block) + ",true]", 0, true},
      {"eth_getBlockByHash", "eth_getBlockByHash", "[" + q(block_hash) + ",true]", 0, true},
  };
  std::map<std::string, json> in_memory;
  for (const bool restarted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (restarted ? ", receipts in the store" : ", receipts in memory"));
      if (restarted && !c.after_restart) continue;
      std::string params = c.params;
      if (params.empty()) params = "[" + q(node.result("eth_newFilter", "[" + one_block + "]")) + "]";
      const MadeWatched got = call_watching_made(node, c.method, params, "state:evm:r:");
      ASSERT_TRUE(got.answer.contains("result")) << got.answer.dump().substr(0, 300);
      EXPECT_GE(got.made, 1);
      EXPECT_TRUE(got.lock_free) << "the answer was made with the chain lock held";
      // A receipt is one record, looked up where the request is taken; the
      // answers that walk receipts read none there.
      if (c.method != "eth_getTransactionReceipt")
        EXPECT_EQ(got.read_before, 0) << "a receipt was read from the store where the request is taken";
      const json& result = got.answer["result"];
      if (c.logs) EXPECT_EQ((result.is_array() ? result : result["logs"]).size(), c.logs);
      if (!restarted)
        in_memory[c.name] = result;
      else
        EXPECT_EQ(result, in_memory[c.name]) << "not the answer made from the receipts in memory";
    }
    // After a restart the receipts are in the store only, read after the lock.
    if (!restarted) node.reopen();
  }
}

// A large answer is made on the answer runners, within their bounds: past
// them it is refused -32005 as a call is, while an answer of a few logs is
// made on the request's own thread, whatever the runners hold.
TEST_F(AnswersOffLock, LargeAnswersWaitForTheAnswerRunnersSmallOnesDoNot) {
  CallLimits none = node.state().rpc->answers.limits();
  none.waiting = 0;
  node.state().rpc->answers.set_limits(none);
  const json large = node.call("eth_getLogs", "[{\"blockHash\":" + q(block_hash) + "}]");
  EXPECT_EQ(large["error"],
            json({{"code", -32005}, {"message", "too many large answers waiting: at most 128 per client and 0 in all, try again"}}));
  EXPECT_EQ(node.call("eth_getTransactionReceipt", "[" + q(tx) + "]")["error"]["code"], -32005);
  // A filter's poll of those logs too, its place kept for the next poll.
  EXPECT_EQ(node.call("eth_getFilterChanges", "[" + q(filter) + "]")["error"]["code"], -32005);
  // The contract's deployment: a receipt and a block without logs.
  const json deployed = node.result("eth_getBlockByNumber", "[" + q(eth_quantity(quantity(block) - 1)) + ",true]");
  ASSERT_EQ(deployed["transactions"].size(), 1u);
  EXPECT_TRUE(node.call("eth_getTransactionReceipt", "[" + q(deployed["transactions"][0]["hash"]) + "]").contains("result"));
  const std::string before = q(eth_quantity(quantity(block) - 1));
  EXPECT_EQ(node.result("eth_getLogs", "[{\"fromBlock\":" + before + ",\"toBlock\":" + before + "}]"), json::array());
  node.state().rpc->answers.set_limits(default_call_limits());
  EXPECT_EQ(node.result("eth_getFilterChanges", "[" + q(filter) + "]").size(), kLogs);
}

}  // namespace
}  // namespace zapi::eth_testing
