// The chain's EVM seam over the real state: runs, receipts, checkpoints and
// the snapshot round trip through a key-value store.
#include "support/capture_sink.hpp"
#include "support/evm_balances.hpp"
#include "zcore/zvm/zvm_executor.hpp"

#include <gtest/gtest.h>

#include <map>

#include "zcore/kv_store.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "ztypes/hex.hpp"

namespace zvm {
namespace {

class FakeKv final : public zcore::KvStore {
 public:
  ztypes::Result<std::optional<std::string>> get(std::string_view key) override {
    auto it = values.find(std::string(key));
    return it == values.end() ? std::optional<std::string>{} : std::optional<std::string>{it->second};
  }
  ztypes::Status put(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return {};
  }
  ztypes::Status remove(std::string_view key) override {
    values.erase(std::string(key));
    return {};
  }
  ztypes::Status write(const zcore::WriteBatch& batch) override {
    for (const auto& op : batch.ops) op.is_delete ? values.erase(op.key) : (values[op.key] = op.value, 0);
    return {};
  }
  ztypes::Status flush() override { return {}; }
  ztypes::Status scan(std::string_view, const std::function<bool(std::string_view, std::string_view)>&) override {
    return {};
  }
  ztypes::Status remove_range(std::string_view, std::string_view) override { return {}; }
  std::map<std::string, std::string> values;
};

TEST(ZvmExecutor, RunsCheckpointsAndPersists) {
  auto exec = make_zvm_executor();
  EvmState* state = evm_state_of(*exec);
  ASSERT_NE(state, nullptr);
  ztest::MapBalances balances;
  Address caller{};
  caller[19] = 0xca;
  Address target{};
  target[19] = 0xc0;
  balances.values[caller] = 1'000'000'000'000'000;
  const Bytes reverting = *ztypes::hex_decode("6001600055" "60006000fd");
  put_account(*state, target, EvmAccount{1, Bytes32{}, make_code(reverting)});
  EXPECT_TRUE(exec->has_code(target));
  EXPECT_TRUE(exec->has_code(WZANVO_CONTRACT));
  EXPECT_FALSE(exec->has_code(caller));
  const std::string before = exec->snapshot_json();
  const std::uint64_t count = exec->mutation_count();

  const std::uint64_t mark = exec->checkpoint();
  zcore::EvmCall call;
  call.caller = caller;
  call.to = target;
  call.gas_limit = 100'000;
  call.max_fee_per_gas = call.max_priority_fee_per_gas = 1'000'000'000;
  call.caller_nonce = 7;
  auto r = exec->execute(call, balances);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->failure, "EVM revert: 0x");
  EXPECT_EQ(state->accounts.at(caller).nonce, 8u);  // the wallet's nonce, then the run's increment
  EXPECT_NE(exec->mutation_count(), count);
  exec->revert_to(mark);
  EXPECT_EQ(exec->snapshot_json().size(), before.size());
  EXPECT_FALSE(state->accounts.count(caller));

  // A refused run leaves not even the wallet's nonce.
  zcore::EvmCall too_much = call;
  too_much.value = 2'000'000'000'000'000;
  ASSERT_FALSE(exec->execute(too_much, balances).ok());
  EXPECT_FALSE(state->accounts.count(caller));

  // A transfer with data to an account without code succeeds; its receipt is kept.
  zcore::EvmCall transfer = call;
  transfer.to = Address{};
  transfer.value = 5;
  transfer.input = {0x01};
  auto ok = exec->execute(transfer, balances);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->gas_used, 21'016u);
  EXPECT_EQ(balances.balance(Address{}), 5u);
  zcore::TxReceipt receipt;
  receipt.tx_hash = "zTxabc";
  receipt.block_number = 3;
  receipt.status = 1;
  exec->record_receipt(receipt);

  FakeKv kv;
  ASSERT_TRUE(kv.put("evm_state", exec->snapshot_json()));
  auto restored = make_zvm_executor();
  ztest::CaptureSink log;
  ztest::MapBalances restored_balances;
  EXPECT_FALSE(restored->load_snapshot(kv, log, restored_balances));
  EXPECT_TRUE(restored_balances.values.empty());
  EXPECT_EQ(evm_state_of(*restored)->receipts.count("zTxabc"), 1u);
  EXPECT_EQ(evm_state_of(*restored)->block_tx_hashes.at(3), std::vector<std::string>{"zTxabc"});
  EXPECT_EQ(evm_state_of(*restored)->accounts.at(caller).nonce, 8u);
  EXPECT_EQ(log.out_lines().size(), 1u);
}

// A document from when the EVM side kept balances of its own: its coins move
// to the chain's balances once, and WZANVO holds what was wrapped before.
TEST(ZvmExecutor, OldSnapshotBalancesMoveToTheChain) {
  const std::string contract = std::string(38, '0') + "c0";
  const std::string document =
      R"({"accounts":[[")" + contract + R"(",{"balance":"3e8","nonce":1,"code":"00","code_hash":"00"}]],)"
      R"("storage":[],"receipts":[],"wzanvo":{"balances":[],"allowances":[],"total_supply":"64"},)"
      R"("zwbtc":{"balances":[],"allowances":[],"total_supply":"0"},"amm_pools":[],"lp_data":{"balances":[],"supplies":[]}})";
  FakeKv kv;
  ASSERT_TRUE(kv.put("evm_state", document));
  auto exec = make_zvm_executor();
  ztest::CaptureSink log;
  ztest::MapBalances balances;
  Address c{};
  c[19] = 0xc0;
  balances.values[c] = 1;
  EXPECT_TRUE(exec->load_snapshot(kv, log, balances));
  EXPECT_EQ(balances.balance(c), 1001u);
  EXPECT_EQ(balances.balance(WZANVO_CONTRACT), 100u);
  // Written again, the document holds no balance: a second load moves nothing.
  ASSERT_TRUE(kv.put("evm_state", exec->snapshot_json()));
  auto again = make_zvm_executor();
  EXPECT_FALSE(again->load_snapshot(kv, log, balances));
  EXPECT_EQ(balances.balance(c), 1001u);
  EXPECT_EQ(balances.balance(WZANVO_CONTRACT), 100u);
}

}  // namespace
}  // namespace zvm
