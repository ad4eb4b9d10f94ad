// History read from the store with the chain lock let go (log walks, blocks
// found by their hash, block filters, receipts and blocks that left memory,
// the fee history of blocks whose receipts only the store holds), and state
// read from it (a slot that left memory, read by eth_getStorageAt under the
// lock or by a call on its runner), answers a record the store cannot give as
// every read on request does: the client is told which record and nothing of
// the store's own text, which names the data directory's files; the log has
// that text, once per record however often it is asked for.
#include <gtest/gtest.h>

#include <regex>

#include "eth_node.hpp"
#include "storage/memory_store.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zcore/stored_records.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

constexpr std::size_t kWindow = 3;
// What a store says of a damaged table: it names the data directory's files.
constexpr std::string_view kStoreText = "IO error: /var/lib/zanvo/db/000042.sst: Corruption: block checksum mismatch";

// Sets its slot 0 to 42 when made; a call answers that slot.
const Bytes kSlotReaderInit = *ztypes::hex_decode("602a5f556008600e5f3960085ff3" "5f545f5260205ff3");

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class DamagedHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    node.fund(wallet.native, 10 * kCoin);
    // Slots leave memory once stored: reads of them go to the store.
    zvm::evm_state_of(*node.chain().evm)->max_held_slots = 0;
    const std::string made = send({.nonce = nonce++, .gas_limit = 200'000, .data = kSlotReaderInit});
    reader = node.result("eth_getTransactionReceipt", "[" + q(made) + "]")["contractAddress"];
    const std::string emitter = node.deploy(wallet, nonce, log_emitter());
    block_filter = node.result("eth_newBlockFilter", "[]");
    log_filter = node.result("eth_newFilter", "[{}]");
    tx = send({.nonce = nonce++, .gas_limit = 100'000, .to = address_bytes(emitter), .data = Bytes(32, 0x5a)});
    const json receipt = node.result("eth_getTransactionReceipt", "[" + q(tx) + "]");
    number = receipt["blockNumber"];
    hash = receipt["blockHash"];
    for (std::size_t i = 0; i <= kWindow; ++i) send({.nonce = nonce++, .to = Bytes(20, 0x44), .value = 1});
    // The newest block holds a receipt: a call that reads the slot.
    send({.nonce = nonce++, .gas_limit = 100'000, .to = address_bytes(reader)});
    before_tip = eth_quantity(zchain::tip_block_index(node.chain()) - 1);
    ASSERT_EQ(node.result("eth_getStorageAt", "[" + q(reader) + ",\"0x0\"]"), "0x" + std::string(62, '0') + "2a");
    ASSERT_GT(zchain::oldest_held_index(node.chain()), std::stoull(number.substr(2), nullptr, 16));
  }

  std::string send(const Wallet::Tx& t) { return node.send(wallet, t); }

  EthNode node{{.window = kWindow}};
  Wallet wallet{0x85};
  std::uint64_t nonce = 0;
  std::string block_filter, log_filter, tx, number, hash, reader, before_tip;
};

TEST_F(DamagedHistory, ClientsAreToldTheRecordAndTheLogHasTheStoreTextOnce) {
  struct Case {
    const char* name;
    std::string method, params;
    // Asked once the node has restarted (the cases before it are not).
    bool restarted = false;
  };
  const std::string one_block = "{\"fromBlock\":" + q(number) + ",\"toBlock\":" + q(number) + "}";
  const Case cases[] = {
      // Log walks.
      {"logs of an old block", "eth_getLogs", "[" + one_block + "]"},
      {"logs of every block", "eth_getLogs", "[{\"fromBlock\":\"earliest\"}]"},
      {"a log filter's poll", "eth_getFilterChanges", "[" + q(log_filter) + "]"},
      {"an old receipt", "eth_getTransactionReceipt", "[" + q(tx) + "]"},
      {"an old block by number", "eth_getBlockByNumber", "[" + q(number) + ",true]"},
      {"the fee history of old blocks", "eth_feeHistory", "[\"0x2\"," + q(number) + ",[50]]"},
      // Blocks found by their hash.
      {"an old block by hash", "eth_getBlockByHash", "[" + q(hash) + ",true]"},
      {"an old block by its native id", "get_block_by_hash", "{\"hash\":" + q("zTx" + hash.substr(2)) + "}"},
      {"logs of an old block by hash", "eth_getLogs", "[{\"blockHash\":" + q(hash) + "}]"},
      // A block filter reading the blocks that left the window since its last poll.
      {"a block filter's poll", "eth_getFilterChanges", "[" + q(block_filter) + "]"},
      // State: a slot only the store holds, read under the chain lock or on a call's runner (at a
      // block before the tip: a call at the tip shares a view kept while the tip stays).
      {"a slot", "eth_getStorageAt", "[" + q(reader) + ",\"0x0\",\"latest\"]"},
      {"a slot after a held block", "eth_getStorageAt", "[" + q(reader) + ",\"0x0\"," + q(before_tip) + "]"},
      {"a call reading a slot", "eth_call", "[{\"to\":" + q(reader) + "}," + q(before_tip) + "]"},
      {"an estimate reading a slot", "eth_estimateGas", "[{\"to\":" + q(reader) + "}," + q(before_tip) + "]"},
      // Held blocks whose receipts only the store holds, as after a restart.
      {"the fee history of held blocks", "eth_feeHistory", "[\"0x2\",\"latest\",[50]]", true},
  };
  auto& store = dynamic_cast<storage::MemoryStore&>(node.store());
  store.fail_text = std::string(kStoreText);
  const std::regex told("The store is damaged: (.+) cannot be read");
  // The record each case named, checked in its answers; empty when they named none.
  auto damaged_answers = [&](const Case& c, std::string& record) {
    for (int ask = 0; ask < 2; ++ask) {
      const json answer = node.call(c.method, c.params);
      ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 400);
      EXPECT_EQ(answer["error"]["code"], -32000);
      const std::string message = answer["error"].value("message", "");
      std::smatch named;
      ASSERT_TRUE(std::regex_match(message, named, told)) << "the client was told: " << message.substr(0, 400);
      record = named[1];
      EXPECT_EQ(message, zcore::damaged_answer(record).message);
    }
  };
  bool restarted = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.restarted && !restarted) {
      node.reopen();
      restarted = true;
    }
    std::string record;
    store.fail_reads = true;
    damaged_answers(c, record);
    store.fail_reads = false;
    if (record.empty()) continue;
    // The log names the record with the store's text and the way to recover, once.
    const std::string logged = zcore::damaged_record(record, kStoreText).message;
    EXPECT_EQ(count_of(node.log_text(), logged), 1u) << node.log_text();
    // Once the store reads again, so does the history (the filters kept their place).
    const json answer = node.call(c.method, c.params);
    EXPECT_TRUE(answer.contains("result")) << answer.dump().substr(0, 400);
  }
}

}  // namespace
}  // namespace zapi::eth_testing
