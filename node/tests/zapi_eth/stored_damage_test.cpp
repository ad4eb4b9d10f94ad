// History read from the store with the chain lock let go (log walks, blocks
// found by their hash, block filters, receipts and blocks that left memory,
// the fee history of blocks whose receipts only the store holds), and state
// read from it (a slot that left memory, read by eth_getStorageAt under the
// lock or by a call on its runner), answers a record the store cannot give as
// every read on request does: the client is told which record and nothing of
// the store's own text, which names the data directory's files; the log has
// that text, once per record however often it is asked for. A view of the
// store that a reopening let go meanwhile is no damage: such a read is
// refused as one to send again, and nothing is logged or remembered.
#include <gtest/gtest.h>

#include <regex>

#include "eth_node.hpp"
#include "storage/memory_store.hpp"
#include "zapi/rpc/call_view.hpp"
#include "zapi/rpc/eth_params.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/rpc_caches.hpp"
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


  struct Case {
    const char* name;
    std::string method, params;
    // Asked once the node has restarted (the cases before it are not).
    bool restarted = false;
    // Read from the store itself under the chain lock, not from a view.
    bool under_lock = false;
  };

  std::vector<Case> cases() const {
    const std::string one_block = "{\"fromBlock\":" + q(number) + ",\"toBlock\":" + q(number) + "}";
    return {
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
        {"a slot", "eth_getStorageAt", "[" + q(reader) + ",\"0x0\",\"latest\"]", false, true},
        {"a slot after a held block", "eth_getStorageAt", "[" + q(reader) + ",\"0x0\"," + q(before_tip) + "]", false,
         true},
        {"a call reading a slot", "eth_call", "[{\"to\":" + q(reader) + "}," + q(before_tip) + "]"},
        {"an estimate reading a slot", "eth_estimateGas", "[{\"to\":" + q(reader) + "}," + q(before_tip) + "]"},
        // Held blocks whose receipts only the store holds, as after a restart.
        {"the fee history of held blocks", "eth_feeHistory", "[\"0x2\",\"latest\",[50]]", true},
    };
  }

  storage::MemoryStore& memory() { return dynamic_cast<storage::MemoryStore&>(node.store()); }

  // Asked while the store's reads fail for damage, the case is answered the
  // record (as clients are told it, twice the same) and the log has the
  // store's text with the way to recover, once; once the store reads again,
  // so does the history (the filters kept their place).
  void expect_damage_told_and_logged_once(const Case& c) {
    auto& store = memory();
    store.fail_text = std::string(kStoreText);
    store.fail_code = ztypes::ErrorCode::Unspecified;
    const std::regex told("The store is damaged: (.+) cannot be read");
    std::string record;
    store.fail_reads = true;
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
    store.fail_reads = false;
    const std::string logged = zcore::damaged_record(record, kStoreText).message;
    EXPECT_EQ(count_of(node.log_text(), logged), 1u) << node.log_text();
    const json answer = node.call(c.method, c.params);
    EXPECT_TRUE(answer.contains("result")) << answer.dump().substr(0, 400);
  }

  // The restart a case asks for, once.
  void restart_for(const Case& c) {
    if (c.restarted && !restarted) {
      node.reopen();
      restarted = true;
    }
  }
  bool restarted = false;
};

TEST_F(DamagedHistory, ClientsAreToldTheRecordAndTheLogHasTheStoreTextOnce) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    restart_for(c);
    expect_damage_told_and_logged_once(c);
  }
}

// A reopening of the store (after a failed write or sync) lets go of every
// view of it in flight. A read made on such a view is no damage: it is
// refused as one to send again, logs nothing, and leaves the record
// unreported, so that real damage to it later is still logged.
TEST_F(DamagedHistory, AReopeningMeanwhileIsNoDamage) {
  auto& store = memory();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    restart_for(c);
    const std::size_t logged_before = node.log_text().size();
    const std::size_t reported_before = node.chain().books.damage_reports.size();
    // The store is reopened as the answer's first read of a view is made.
    store.on_snapshot_read = [&store](std::string_view) { store.let_views_go(); };
    const json answer = node.call(c.method, c.params);
    store.on_snapshot_read = nullptr;
    if (c.under_lock) {
      EXPECT_TRUE(answer.contains("result")) << answer.dump().substr(0, 400);
    } else {
      ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 400);
      EXPECT_EQ(answer["error"], json({{"code", -32000}, {"message", zcore::store_reopened().message}}));
    }
    EXPECT_EQ(count_of(node.log_text().substr(logged_before), "🛑"), 0u) << node.log_text();
    EXPECT_EQ(node.chain().books.damage_reports.size(), reported_before);
    if (::testing::Test::HasFailure()) return;
    // Real damage to the same records is still logged.
    expect_damage_told_and_logged_once(c);
  }
}

// The state calls at the tip share reads slots from a view of the store: one
// that a reopening let go is not handed to another call, which takes a
// fresh one, though the chain has not changed.
TEST_F(DamagedHistory, CallsAtTheTipShareNoViewAReopeningLetGo) {
  TipCallStates& tip = node.state().rpc->call_states;
  auto run = [&](const std::shared_ptr<const CallState>& state) {
    CallView view = CallView::of(state);
    CallObject call;
    call.to = *read_eth_address(reader);
    auto ran = view.run(call, 1'000'000);
    return ran.ok() ? "0x" + ztypes::hex_encode(ran->output) : ran.error();
  };
  const std::string slot = "0x" + std::string(62, '0') + "2a";
  auto held = tip.at_tip(node.chain());
  ASSERT_EQ(run(held), slot);
  ASSERT_EQ(tip.at_tip(node.chain()), held) << "an unchanged chain shares its state";
  memory().let_views_go();
  auto now = tip.at_tip(node.chain());
  EXPECT_NE(now, held);
  EXPECT_EQ(run(now), slot);
}

}  // namespace
}  // namespace zapi::eth_testing
