// History that has left memory (blocks past the window, receipts only the
// store holds) is read from the store with the chain lock let go, on the
// answer runners, and answers as it did from memory: logs over old blocks,
// receipts (by Ethereum hash and by native id), transactions and blocks
// with full transactions; and the fee history of held blocks whose receipts,
// after a restart, only the store holds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "eth_node.hpp"
#include "off_lock.hpp"
#include "storage/memory_store.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zcore/stored_records.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

constexpr std::size_t kLogs = 3'000;
constexpr std::size_t kWindow = 6;
constexpr std::size_t kCallData = 400'000;

class HistoryReads : public ::testing::Test {
 protected:
  void SetUp() override {
    node.fund(wallet.native, 100 * kCoin);
    contract = node.deploy(wallet, nonce, log_looper());
    logs_tx = send({.nonce = nonce++, .gas_limit = 2'000'000, .to = address_bytes(contract), .data = count_word(kLogs)});
    logs_block = node.result("eth_getTransactionReceipt", "[" + q(logs_tx) + "]")["blockNumber"];
    // A call that logs twice, and one that runs out of gas (status 0).
    logging_tx = send({.nonce = nonce++, .gas_limit = 100'000, .to = address_bytes(contract), .data = count_word(2)});
    logging_block = node.result("eth_getTransactionReceipt", "[" + q(logging_tx) + "]")["blockNumber"];
    failing_tx = send({.nonce = nonce++, .gas_limit = 60'000, .to = address_bytes(contract), .data = count_word(kLogs)});
    // A payment carrying a large call data: one transaction, many bytes.
    big_tx = send({.nonce = nonce++, .gas_limit = 21'000 + 16 * kCallData, .to = Bytes(20, 0x42),
                   .data = Bytes(kCallData, 0x01)});
    big_block = node.result("eth_getTransactionReceipt", "[" + q(big_tx) + "]")["blockNumber"];
    ASSERT_EQ(node.result("eth_getTransactionReceipt", "[" + q(failing_tx) + "]")["status"], "0x0");
  }

  std::string send(const Wallet::Tx& t) { return node.send(wallet, t); }

  // The native id of a wallet's transaction, as "0x" and its digits.
  std::string native_id(const std::string& eth_hash) {
    const json receipt = node.result("eth_getTransactionReceipt", "[" + q(eth_hash) + "]");
    auto block = zchain::read_block_at(node.chain(), quantity(receipt["blockNumber"]));
    EXPECT_TRUE(block.ok() && block->has_value());
    return "0x" + ztx::hash_tx((*block)->transactions.at(quantity(receipt["transactionIndex"]))).substr(3);
  }

  // Seals blocks until those above have left the window held in memory.
  void leave_memory() {
    for (std::size_t i = 0; i < kWindow + 2; ++i) send({.nonce = nonce++, .to = Bytes(20, 0x07), .value = 1});
    ASSERT_GT(zchain::oldest_held_index(node.chain()), quantity(big_block));
  }

  struct Read {
    const char* name;
    std::string method, params;
    // A lookup of a few small records: answered where the request is taken.
    bool small_lookup = false;
  };
  std::vector<Read> reads() {
    const std::string one_block = "{\"fromBlock\":" + q(logs_block) + ",\"toBlock\":" + q(logs_block) + "}";
    return {
        {"eth_getLogs of one block", "eth_getLogs", "[" + one_block + "]"},
        {"eth_getLogs over every block", "eth_getLogs", "[{\"fromBlock\":\"earliest\"}]"},
        {"eth_getLogs matching nothing", "eth_getLogs",
         "[{\"fromBlock\":\"earliest\",\"address\":\"0x00000000000000000000000000000000000000aa\"}]"},
        {"receipt by Ethereum hash", "eth_getTransactionReceipt", "[" + q(logs_tx) + "]"},
        {"receipt by native id", "eth_getTransactionReceipt", "[" + q(native_id(logs_tx)) + "]"},
        {"logging call's receipt by native id", "eth_getTransactionReceipt", "[" + q(native_id(logging_tx)) + "]", true},
        {"failed call's receipt by native id", "eth_getTransactionReceipt", "[" + q(native_id(failing_tx)) + "]", true},
        {"large transaction", "eth_getTransactionByHash", "[" + q(big_tx) + "]"},
        {"large transaction's receipt", "eth_getTransactionReceipt", "[" + q(big_tx) + "]"},
        {"block with a large transaction", "eth_getBlockByNumber", "[" + q(big_block) + ",true]"},
        {"block of many logs", "eth_getBlockByNumber", "[" + q(logs_block) + ",false]"},
        {"fee history", "eth_feeHistory", "[\"0x8\"," + q(big_block) + ",[0,50,100]]"},
    };
  }
  // Reads of held blocks: after a restart their receipts are in the store only.
  std::vector<Read> held_reads() {
    return {
        {"fee history", "eth_feeHistory", "[\"0x8\"," + q(big_block) + ",[0,50,100]]"},
        {"block of a few logs", "eth_getBlockByNumber", "[" + q(logging_block) + ",true]"},
    };
  }

  EthNode node{NodeOptions{.window = kWindow}};
  Wallet wallet{0x84};
  std::uint64_t nonce = 0;
  std::string contract, logs_tx, logs_block, logging_tx, logging_block, failing_tx, big_tx, big_block;
};

// Each read answers alike from memory, once its history left memory, and
// after a restart; every read of the store is made with the chain lock free.
TEST_F(HistoryReads, StoredHistoryIsReadWithTheChainLockLetGo) {
  std::map<std::string, json> in_memory;
  for (const Read& r : reads()) {
    // A held transaction of many bytes is read from the store, not copied under the lock.
    const ReadsWatched got = call_counting_reads(node, r.method, r.params);
    EXPECT_EQ(got.reads_under_lock, 0) << r.name << ": the store was read with the chain lock held";
    in_memory[r.name] = got.answer.value("result", json());
  }
  ASSERT_EQ(in_memory["eth_getLogs of one block"].size(), kLogs);
  ASSERT_EQ(in_memory["eth_getLogs over every block"].size(), kLogs + 2);
  ASSERT_EQ(in_memory["block with a large transaction"]["transactions"].at(0)["input"].get<std::string>().size(),
            2 + 2 * kCallData);
  // A wallet's call asked by its native id answers its stored receipt, not one built for it.
  EXPECT_EQ(in_memory["logging call's receipt by native id"]["logs"].size(), 2u);
  EXPECT_EQ(in_memory["failed call's receipt by native id"]["status"], "0x0");
  EXPECT_TRUE(in_memory["receipt by native id"] == in_memory["receipt by Ethereum hash"])
      << in_memory["receipt by native id"].dump().substr(0, 300);

  for (const Read& r : held_reads()) {
    const ReadsWatched got = call_counting_reads(node, r.method, r.params);
    EXPECT_EQ(got.reads_under_lock, 0) << r.name << ": the store was read with the chain lock held";
    in_memory[r.name] = got.answer.value("result", json());
  }
  // The five blocks sealed above, at least.
  ASSERT_GE(in_memory["fee history"]["gasUsedRatio"].size(), 5u) << in_memory["fee history"].dump();
  node.reopen();
  for (const Read& r : held_reads()) {
    SCOPED_TRACE(std::string(r.name) + ", blocks held after a restart");
    const ReadsWatched got = call_counting_reads(node, r.method, r.params);
    EXPECT_TRUE(got.answer.value("result", json()) == in_memory[r.name]) << got.answer.dump().substr(0, 300);
    EXPECT_GT(got.reads, 0) << "nothing was read from the store";
    EXPECT_EQ(got.reads_under_lock, 0) << "the store was read with the chain lock held";
  }

  leave_memory();
  for (const bool restarted : {false, true}) {
    if (restarted) node.reopen();
    for (const Read& r : reads()) {
      SCOPED_TRACE(std::string(r.name) + (restarted ? ", after a restart" : ", left memory"));
      const ReadsWatched got = call_counting_reads(node, r.method, r.params);
      ASSERT_TRUE(got.answer.contains("result")) << got.answer.dump().substr(0, 300);
      EXPECT_TRUE(got.answer["result"] == in_memory[r.name])
          << "not the answer made from memory: " << got.answer["result"].dump().substr(0, 300);
      EXPECT_GT(got.reads, 0) << "nothing was read from the store";
      EXPECT_EQ(got.reads_under_lock, 0) << "the store was read with the chain lock held";
    }
  }
}

// What reads the store, or is large by its bytes (one transaction of many
// bytes), is made on the answer runners, within their bounds: past them it
// is refused -32005, however few items the answer holds.
TEST_F(HistoryReads, StoreReadsAndLargeAnswersWaitForTheAnswerRunners) {
  CallLimits none = node.state().rpc->answers.limits();
  none.waiting = 0;
  const auto refused = [&](const std::vector<Read>& reads) {
    node.state().rpc->answers.set_limits(none);
    for (const Read& r : reads) {
      if (r.small_lookup) continue;
      SCOPED_TRACE(r.name);
      EXPECT_EQ(node.call(r.method, r.params)["error"]["code"], -32005);
    }
    node.state().rpc->answers.set_limits(default_call_limits());
  };
  refused({{"large transaction", "eth_getTransactionByHash", "[" + q(big_tx) + "]"},
           {"block with a large transaction", "eth_getBlockByNumber", "[" + q(big_block) + ",true]"}});
  // After a restart the blocks are held again, their receipts only in the store.
  const std::string by_native_id = "[" + q(native_id(logs_tx)) + "]";
  node.reopen();
  ASSERT_TRUE(zchain::held_position(node.chain(), quantity(logs_block)));
  std::vector<Read> held = held_reads();
  held.push_back({"receipt by native id", "eth_getTransactionReceipt", by_native_id});
  held.push_back({"receipt by Ethereum hash", "eth_getTransactionReceipt", "[" + q(logs_tx) + "]"});
  refused(held);
  leave_memory();
  std::vector<Read> all = reads();
  all.push_back({"an old transfer's receipt", "eth_getTransactionReceipt", "[" + q(native_id(big_tx)) + "]"});
  refused(all);
}

// What a wallet polls until its transaction is sealed (a receipt, the
// transaction by its hash) is a lookup of a few small records: it is
// answered where the request is taken, with every answer runner busy and no
// room to wait for one, whether it finds nothing or a record only the store
// holds. Only a lookup whose answer is large waits for the runners.
TEST_F(HistoryReads, WalletPollsAreAnsweredBesideBusyAnswerRunners) {
  const std::string unknown = "[" + q("0x" + std::string(63, '0') + "7") + "]";
  struct Poll {
    const char* name;
    std::string method, params;
    bool at_once;
  };
  const std::vector<Poll> polls = {
      {"receipt of an unknown hash", "eth_getTransactionReceipt", unknown, true},
      {"transaction of an unknown hash", "eth_getTransactionByHash", unknown, true},
      {"receipt of a call", "eth_getTransactionReceipt", "[" + q(logging_tx) + "]", true},
      {"receipt of a call by native id", "eth_getTransactionReceipt", "[" + q(native_id(logging_tx)) + "]", true},
      {"receipt of a failed call", "eth_getTransactionReceipt", "[" + q(failing_tx) + "]", true},
      {"a call", "eth_getTransactionByHash", "[" + q(logging_tx) + "]", true},
      {"receipt of many logs", "eth_getTransactionReceipt", "[" + q(logs_tx) + "]", false},
      {"large transaction", "eth_getTransactionByHash", "[" + q(big_tx) + "]", false},
      {"large transaction's receipt", "eth_getTransactionReceipt", "[" + q(big_tx) + "]", false},
  };
  const auto expect_polls = [&](const char* when) {
    std::vector<json> answers;
    for (const Poll& p : polls) answers.push_back(node.call(p.method, p.params));
    RunnersHeld held(node);
    for (std::size_t i = 0; i < polls.size(); ++i) {
      SCOPED_TRACE(std::string(polls[i].name) + ", " + when);
      ASSERT_TRUE(answers[i].contains("result")) << answers[i].dump().substr(0, 300);
      const json answer = node.call(polls[i].method, polls[i].params);
      if (polls[i].at_once)
        EXPECT_EQ(answer, answers[i]);
      else
        EXPECT_EQ(answer.value("error", json::object()).value("code", 0), -32005) << answer.dump().substr(0, 300);
    }
  };
  node.reopen();
  expect_polls("after a restart");
  leave_memory();
  expect_polls("left memory");
}

// A held block whose write the store never took (its writes stopped for
// good) is answered from memory, never looked for in the store's view,
// where it is not: every answer names it as the chain does.
TEST_F(HistoryReads, AHeldBlockTheStoreNeverTookIsAnsweredFromMemory) {
  const std::uint64_t number = quantity(big_block);
  const std::string hash = node.result("eth_getBlockByNumber", "[" + q(big_block) + ",false]")["hash"];
  auto& store = dynamic_cast<storage::MemoryStore&>(node.store());
  ASSERT_TRUE(store.remove(zchain::block_key(number)).ok());
  zchain::Blockchain& chain = node.chain();
  const zblock::ZBlock* held = zchain::held_block(chain, number);
  ASSERT_NE(held, nullptr);
  for (const auto& tx : held->transactions) {
    chain.books.unstored_ids.insert(ztx::hash_tx(tx));
    if (auto eth_hash = ztx::raw_eth_hash(tx)) chain.books.unstored_ids.insert("zTx" + eth_hash->substr(2));
  }
  struct Case {
    const char* name;
    std::string method, params;
    std::function<json(const json&)> number_of;
  };
  const auto number_member = [](const char* name) { return [name](const json& r) { return r.value(name, json()); }; };
  const Case cases[] = {
      {"block by number", "eth_getBlockByNumber", "[" + q(big_block) + ",true]", number_member("number")},
      {"block by hash", "eth_getBlockByHash", "[" + q(hash) + ",true]", number_member("number")},
      {"block by its native id", "get_block_by_hash", "{\"hash\":" + q("zTx" + hash.substr(2)) + "}",
       [](const json& r) { return r.contains("height") ? json(eth_quantity(r["height"].get<std::uint64_t>())) : json(); }},
      {"its transaction", "eth_getTransactionByHash", "[" + q(big_tx) + "]", number_member("blockNumber")},
      {"its receipt", "eth_getTransactionReceipt", "[" + q(big_tx) + "]", number_member("blockNumber")},
      {"fee history", "eth_feeHistory", "[\"0x1\"," + q(big_block) + ",[]]", number_member("oldestBlock")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = node.call(c.method, c.params);
    ASSERT_TRUE(answer.contains("result") && answer["result"].is_object()) << answer.dump().substr(0, 300);
    EXPECT_EQ(c.number_of(answer["result"]), big_block) << answer.dump().substr(0, 300);
  }
}

// A held block of many bytes is read from the store's view, taken while the
// store held every held block: missing there, it is damage, never a block
// that is not there or one left out of the fee history.
TEST_F(HistoryReads, AHeldBlockMissingFromTheStoresViewIsDamage) {
  const std::string hash = node.result("eth_getBlockByNumber", "[" + q(big_block) + ",false]")["hash"];
  const std::string key = zchain::block_key(quantity(big_block));
  ASSERT_TRUE(node.store().remove(key).ok());
  const json damage = {{"code", -32000}, {"message", zcore::damaged_answer(zcore::record_name(key)).message}};
  const Read reads[] = {
      {"block by number", "eth_getBlockByNumber", "[" + q(big_block) + ",true]"},
      {"block by hash", "eth_getBlockByHash", "[" + q(hash) + ",true]"},
      {"block by height", "get_block", "{\"height\":" + std::to_string(quantity(big_block)) + "}"},
      {"block by its native id", "get_block_by_hash", "{\"hash\":" + q("zTx" + hash.substr(2)) + "}"},
      {"its transaction", "eth_getTransactionByHash", "[" + q(big_tx) + "]"},
      {"its receipt", "eth_getTransactionReceipt", "[" + q(big_tx) + "]"},
      {"fee history", "eth_feeHistory", "[\"0x4\"," + q(big_block) + ",[50]]"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    const json answer = node.call(r.method, r.params);
    EXPECT_EQ(answer.value("error", json()), damage) << answer.dump().substr(0, 300);
  }
}

// Below the window the fee history reads the stored blocks down to the first
// one the store no longer keeps (pruned): the answer starts after it, and a
// newest block gone is refused.
TEST_F(HistoryReads, FeeHistoryBelowTheWindowStartsAtTheOldestStoredBlock) {
  const std::uint64_t big = quantity(big_block);
  const std::string history = "[\"0x4\"," + q(big_block) + ",[50]]";
  const json held = node.result("eth_feeHistory", history);
  ASSERT_EQ(held["gasUsedRatio"].size(), 4u);
  leave_memory();
  EXPECT_EQ(node.result("eth_feeHistory", history), held);
  // Pruned up to the block before the large transaction's (block 0 stays, as pruning keeps it).
  for (std::uint64_t index = 1; index + 1 < big; ++index) ASSERT_TRUE(node.store().remove(zchain::block_key(index)).ok());
  const json pruned = node.result("eth_feeHistory", history);
  EXPECT_EQ(pruned["oldestBlock"], eth_quantity(big - 1));
  EXPECT_EQ(pruned["gasUsedRatio"], json({held["gasUsedRatio"][2], held["gasUsedRatio"][3]}));
  EXPECT_EQ(pruned["reward"], json({held["reward"][2], held["reward"][3]}));
  ASSERT_TRUE(node.store().remove(zchain::block_key(big)).ok());
  EXPECT_EQ(node.call("eth_feeHistory", history).value("error", json()),
            json({{"code", -32000}, {"message", "header not found"}}));
}

// Receipts of an old block that the store cannot give are an error, never a
// block (or a range) without them.
TEST_F(HistoryReads, DamagedReceiptsOfAnOldBlockAreAnError) {
  leave_memory();
  const std::string list_key = fmt::format("state:evm:b:{:020}", quantity(logs_block));
  const std::string receipt_key = "state:evm:r:zTx" + logs_tx.substr(2);
  auto& store = dynamic_cast<storage::MemoryStore&>(node.store());
  const auto list = store.get(list_key);
  const auto receipt = store.get(receipt_key);
  ASSERT_TRUE(list.ok() && list->has_value() && receipt.ok() && receipt->has_value());
  const std::string one_block = "{\"fromBlock\":" + q(logs_block) + ",\"toBlock\":" + q(logs_block) + "}";
  for (const auto& [key, good] : {std::pair{list_key, **list}, std::pair{receipt_key, **receipt}}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(store.put(key, "{not a record").ok());
    for (const auto& [method, params] :
         {std::pair<std::string, std::string>{"eth_getBlockByNumber", "[" + q(logs_block) + ",false]"},
          {"eth_getLogs", "[" + one_block + "]"},
          {"eth_getLogs", "[{\"fromBlock\":\"earliest\"}]"}}) {
      const json answer = node.call(method, params);
      EXPECT_FALSE(answer.contains("result")) << method << " " << answer.dump().substr(0, 300);
      EXPECT_NE(answer.value("error", json::object()).value("message", "").find("damaged"), std::string::npos)
          << method << " " << answer.dump().substr(0, 300);
    }
    ASSERT_TRUE(store.put(key, good).ok());
  }
  EXPECT_EQ(node.result("eth_getLogs", "[" + one_block + "]").size(), kLogs);
}

// A receipt read from the store stands for the transaction found by its id
// only where that transaction is: a receipt naming another place shows no
// transaction's charge.
TEST_F(HistoryReads, AStoredReceiptStandsForItsTransactionOnlyWhereItIs) {
  const std::string paid = send({.nonce = nonce++, .gas_price = 3'000'000'000, .gas_limit = 100'000,
                                 .to = address_bytes(contract), .data = count_word(1)});
  const json held = node.result("eth_getTransactionReceipt", "[" + q(paid) + "]");
  ASSERT_EQ(held["effectiveGasPrice"], "0xb2d05e00");
  leave_memory();
  EXPECT_EQ(node.result("eth_getTransactionReceipt", "[" + q(paid) + "]"), held);
  auto& store = dynamic_cast<storage::MemoryStore&>(node.store());
  const std::string key = "state:evm:r:zTx" + paid.substr(2);
  auto stored = store.get(key);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  json moved = json::parse(**stored);
  ASSERT_TRUE(moved.contains("tx_index")) << moved.dump().substr(0, 300);
  moved["tx_index"] = 3;
  ASSERT_TRUE(store.put(key, moved.dump()).ok());
  const json answer = node.result("eth_getTransactionReceipt", "[" + q(paid) + "]");
  EXPECT_EQ(answer["transactionIndex"], "0x3");
  EXPECT_EQ(answer["effectiveGasPrice"], eth_quantity(zcore::kBaseFeePerGas)) << "the receipt stood for a transaction elsewhere";
}

}  // namespace
}  // namespace zapi::eth_testing
