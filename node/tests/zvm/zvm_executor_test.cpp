// The chain's EVM seam over the real state: runs, receipts, checkpoints and
// the snapshot round trip through a key-value store.
#include "support/capture_sink.hpp"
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
  Address caller{};
  caller[19] = 0xca;
  Address target{};
  target[19] = 0xc0;
  put_account(*state, caller, EvmAccount{Word(1'000'000), 0, Bytes32{}, nullptr});
  const Bytes reverting = *ztypes::hex_decode("6001600055" "60006000fd");
  put_account(*state, target, EvmAccount{Word{}, 1, Bytes32{}, make_code(reverting)});
  const std::string before = exec->snapshot_json();
  const std::uint64_t count = exec->mutation_count();

  const std::uint64_t mark = exec->checkpoint();
  zcore::EvmCall call;
  call.caller = caller;
  call.to = target;
  call.gas_limit = 100'000;
  auto r = exec->execute(call);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "EVM revert: 0x");
  EXPECT_NE(exec->mutation_count(), count);
  exec->revert_to(mark);
  EXPECT_EQ(exec->snapshot_json().size(), before.size());
  EXPECT_EQ(state->accounts.at(caller).nonce, 0u);

  // A plain transfer to an account without code succeeds; its receipt is kept.
  zcore::EvmCall transfer = call;
  transfer.to = Address{};
  transfer.value = 5;
  transfer.input = {0x01};
  auto ok = exec->execute(transfer);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->gas_used, 21'016u);
  zcore::TxReceipt receipt;
  receipt.tx_hash = "zTxabc";
  receipt.block_number = 3;
  receipt.status = 1;
  exec->record_receipt(receipt);

  FakeKv kv;
  ASSERT_TRUE(kv.put("evm_state", exec->snapshot_json()));
  auto restored = make_zvm_executor();
  ztest::CaptureSink log;
  restored->load_snapshot(kv, log);
  EXPECT_EQ(evm_state_of(*restored)->receipts.count("zTxabc"), 1u);
  EXPECT_EQ(evm_state_of(*restored)->block_tx_hashes.at(3), std::vector<std::string>{"zTxabc"});
  EXPECT_EQ(evm_state_of(*restored)->accounts.at(caller).nonce, 1u);
  EXPECT_EQ(log.out_lines().size(), 1u);
}

}  // namespace
}  // namespace zvm
