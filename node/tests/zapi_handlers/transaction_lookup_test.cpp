// get_transaction_details for transactions older than the blocks held in
// memory: found through the store's index, with the answer they had while held.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "storage/memory_store.hpp"
#include "support/chain_on_files.hpp"
#include "test_chain.hpp"
#include "support/capture_sink.hpp"
#include "node/app_state.hpp"
#include "node/node_context.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/clock.hpp"
#include "ztypes/log.hpp"

namespace zapi {
namespace {

constexpr ztypes::Amount kCoin = ztypes::kUnitsPerCoin;
const std::string kGenesisTx = "zTxf802505dea4a45c4051c7a6cda3a9cb9d8c8f035e215d9469f9cd67051f523b2";

// A node holding two blocks in memory, on the test network (faucet records travel).
struct SmallWindowNode {
  explicit SmallWindowNode(const ztypes::Clock& clock) : clock(clock) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("tx-lookup-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    open();
  }
  ~SmallWindowNode() {
    state.reset();
    record.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void open() {
    state.reset();
    record.reset();
    auto validators = std::make_shared<zchain::ValidatorSet>();
    validators->min_stake = 1000 * kCoin;
    zchain::ChainEnv env;
    env.clock = &clock;
    env.log = &log;
    env.chain_id = 1383295058;
    env.block_window = 2;
    auto opened = ztest::open_chain_on_files(validators, store, dir.string(), env);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto context = node::new_node_context(std::move(*opened));
    state = std::move(context.state);
    record = std::move(context.chain);
  }
  // One thread drives the chain here, so the reference may outlive the lock.
  zchain::Blockchain& chain() {
    return record->change([](zchain::Blockchain& chain) -> zchain::Blockchain& { return chain; });
  }
  std::string details(const std::string& id) {
    JsonRpcRequest request;
    request.jsonrpc = "2.0";
    request.method = "get_transaction_details";
    request.params = *parse_json_text(R"({"transaction_id":")" + id + R"("})", nullptr);
    request.id_text = "1";
    return write_jsonrpc_response(dispatch_rpc(*state, request).second);
  }

  const ztypes::Clock& clock;
  ztest::CaptureSink log;
  std::filesystem::path dir;
  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  std::shared_ptr<node::AppState> state;
  std::shared_ptr<node::ChainRecord> record;
};

// Every kind of stored block: genesis, a sealed transfer, a faucet record, a
// produced block with a queued record and a payout; A makes them, B takes
// them as peer blocks. Each answer is taken while its block is the newest.
TEST(TransactionLookup, DeepTransactionsAnswerAsWhenHeldThroughRestartAndRebuild) {
  ztypes::FixedClock clock{{1772712000, 123'456'789}};  // 2026-03-05T12:00:00.123456789Z: stored times keep it
  SmallWindowNode a(clock), b(clock);
  const testing::TestKey validator(7);
  for (auto* node : {&a, &b}) ASSERT_TRUE(zchain::add_validator(node->chain(), validator.address, 10'000 * kCoin).ok());
  const std::string user = "zPub" + std::string(40, 'a');
  std::map<std::string, std::string> answers;  // id -> answer while held
  answers[kGenesisTx] = a.details(kGenesisTx);
  auto newest_block_made = [&] {
    const zblock::ZBlock block = a.chain().blocks.back();
    for (const auto& tx : block.transactions) {
      const std::string id = ztx::hash_tx(tx);
      answers[id] = a.details(id);
      EXPECT_NE(answers[id].find("\"result\""), std::string::npos) << answers[id];
    }
    auto taken = zchain::add_peer_block(b.chain(), block);
    ASSERT_TRUE(taken.ok()) << taken.error();
  };
  auto produce = [&] {
    auto made = zchain::produce_block(a.chain(), validator.address, "");
    ASSERT_TRUE(made.ok()) << made.error();
  };
  std::uint64_t nonce = 0;
  auto transfer = [&](const std::string& to, ztypes::Amount amount) {  // paid from the validator's reward
    ztx::ZTx tx{validator.address, to, amount, 0, nonce++, "", {}};
    tx.signature = validator.sign(ztx::encode_tx_to_vec(tx));
    auto sealed = zchain::submit_transfer(a.chain(), tx);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
  };

  produce();  // no transaction: the reward pays the transfers
  newest_block_made();
  transfer(user, 100 * kCoin);  // its royalty is paid out by the next produced block
  newest_block_made();
  ASSERT_TRUE(zchain::faucet_credit(a.chain(), "zPub" + std::string(40, 'f'), 50 * kCoin).ok());
  newest_block_made();
  ASSERT_TRUE(zchain::charge_contract_gas(a.chain(), user, 21'000).ok());
  produce();
  ASSERT_EQ(a.chain().blocks.back().transactions.size(), 2u);  // the charge and the royalty payout
  newest_block_made();
  // Push all of them out of both windows.
  for (int i = 0; i < 3; ++i) {
    transfer("zPub" + std::string(40, 'b'), kCoin);
    newest_block_made();
  }
  ASSERT_EQ(answers.size(), 8u);
  ASSERT_EQ(a.chain().blocks.front().index, 6u);

  auto expect_answers = [&](SmallWindowNode& node, const std::string& when) {
    for (const auto& [id, answer] : answers) EXPECT_EQ(node.details(id), answer) << when << ": " << id;
    EXPECT_EQ(node.details("zTx" + std::string(64, '0')),
              R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Transaction not found"},"id":1})");
  };
  const std::string index_mark = "state:txindex";
  const struct {
    const char* when;
    std::function<void(storage::MemoryStore&)> strip;  // what a store written before the index lacks
  } steps[] = {
      {"held no more", nullptr},
      {"reopened", [](storage::MemoryStore&) {}},
      {"reopened without the index",
       [&](storage::MemoryStore& store) {
         ASSERT_TRUE(store.remove_range("state:tx:", "state:tx;").ok());
         ASSERT_TRUE(store.remove(index_mark).ok());
       }},
      {"reopened from blocks alone",
       [](storage::MemoryStore& store) { ASSERT_TRUE(store.remove_range("state:", "state;").ok()); }},
  };
  for (const auto& step : steps) {
    for (auto* node : {&a, &b}) {
      SCOPED_TRACE(std::string(step.when) + (node == &a ? " (producer)" : " (peer)"));
      if (step.strip) {
        step.strip(*node->store);
        node->open();
      }
      EXPECT_EQ(node->store->entries().count(index_mark), 1u);
      expect_answers(*node, step.when);
    }
  }
}

// A deep lookup the store cannot answer is answered as damage, by the native
// and the Ethereum methods alike, never as "Transaction not found" or null;
// a transaction still held in memory answers as before.
TEST(TransactionLookup, DamagedStoreIsAnsweredAsDamageNotAsNotFound) {
  ztypes::FixedClock clock{{1772712000, 0}};
  SmallWindowNode node(clock);
  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) {
    ztx::ZTx tx{std::string(zcore::kTreasuryAddress), "zPub" + std::string(40, 'a'), kCoin, 0,
                static_cast<std::uint64_t>(i), "", {}};
    ASSERT_TRUE(zchain::submit_transfer(node.chain(), tx, true).ok());
    ids.push_back(ztx::hash_tx(tx));
  }
  const std::string held = node.details(ids.back());
  auto call = [&](const std::string& method, const std::string& params) {
    JsonRpcRequest request;
    request.jsonrpc = "2.0";
    request.method = method;
    request.params = *parse_json_text(params, nullptr);
    request.id_text = "1";
    return write_jsonrpc_response(dispatch_rpc(*node.state, request).second);
  };
  node.store->fail_reads = true;
  const std::string damaged_index =
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"The store is damaged: state:tx:)" + ids.front() +
      R"( cannot be read"},"id":1})";
  EXPECT_EQ(node.details(ids.front()), damaged_index);
  EXPECT_EQ(call("eth_getTransactionByHash", R"(["0x)" + ids.front().substr(3) + R"("])"), damaged_index);
  EXPECT_EQ(call("get_full_block", R"({"height":1})"),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"The store is damaged: block:00000000000000000001 cannot be read"},"id":1})");
  EXPECT_EQ(call("eth_getBlockByNumber", R"(["0x1",false])"),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"The store is damaged: block:00000000000000000001 cannot be read"},"id":1})");
  EXPECT_EQ(node.details(ids.back()), held);
  const auto lines = node.log.err_lines();
  ASSERT_EQ(lines.size(), 2u);  // each damaged record once
  EXPECT_EQ(lines[0].rfind("🛑 The store is damaged: state:tx:" + ids.front() + " cannot be read (IO error: injected failure)", 0), 0u);
}

}  // namespace
}  // namespace zapi
