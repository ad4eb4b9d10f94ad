// The chain's EVM seam over the real state: runs, receipts, checkpoints, the
// records round trip through a key-value store, and the conversion of the
// whole-state document of older stores.
#include "support/capture_sink.hpp"
#include "support/evm_balances.hpp"
#include "support/evm_fingerprint.hpp"
#include "zcore/zvm/zvm_executor.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "storage/memory_store.hpp"
#include "zcore/kv_store.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/evm_store.hpp"
#include "ztypes/hex.hpp"

namespace zvm {
namespace {

using ztest::fingerprint;

// What a block's batch carries of the EVM state, written.
void store_changes(zcore::EvmExecutor& exec, storage::MemoryStore& kv) {
  zcore::WriteBatch batch;
  exec.put_changes(batch);
  ASSERT_TRUE(kv.write(batch).ok());
  exec.changes_stored();
}

zcore::TxReceipt receipt(std::string id, std::uint64_t block) {
  zcore::TxReceipt r;
  r.tx_hash = std::move(id);
  r.block_number = block;
  r.status = 1;
  return r;
}

// Nothing is left to write.
bool nothing_changed(const zcore::EvmExecutor& exec) {
  zcore::WriteBatch batch;
  exec.put_changes(batch);
  return batch.empty();
}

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
  const auto before = fingerprint(*state);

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
  EXPECT_EQ(r->failure_kind, zcore::EvmFailure::Revert);  // carried through the seam
  EXPECT_EQ(state->accounts.at(caller).nonce, 8u);  // the wallet's nonce, then the run's increment
  EXPECT_NE(fingerprint(*state), before);
  exec->revert_to(mark);
  EXPECT_EQ(fingerprint(*state), before);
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
  exec->record_receipt(receipt("zTxabc", 3));

  storage::MemoryStore kv;
  exec->mark_all_changed();
  store_changes(*exec, kv);
  auto restored = make_zvm_executor();
  ztest::CaptureSink log;
  ztest::MapBalances restored_balances;
  ASSERT_TRUE(restored->load_state(kv, log, restored_balances).ok());
  EXPECT_TRUE(restored_balances.values.empty());
  // The receipt stays in the store until asked for.
  EXPECT_EQ((*find_receipt(*evm_state_of(*restored), "zTxabc"))->tx_hash, "zTxabc");
  const auto listed = block_receipts(*evm_state_of(*restored), 3);
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);
  EXPECT_EQ((*listed)[0]->tx_hash, "zTxabc");
  EXPECT_EQ(evm_state_of(*restored)->accounts.at(caller).nonce, 8u);
  EXPECT_EQ(log.out_lines(), std::vector<std::string>{fmt::format(
                                 "✅ EVM state loaded: {} accounts, 0 storage slots, 1 receipts", state->accounts.size())});
  auto held = [](const EvmState& s) {
    auto doc = fingerprint(s);
    doc["receipts"] = nlohmann::json::array();
    return doc;
  };
  EXPECT_EQ(held(*evm_state_of(*restored)), held(*state));
  // Read from its records, the state has nothing left to write.
  EXPECT_TRUE(nothing_changed(*restored));
}

// A store written before the records holds the whole state as one document,
// from when the EVM side kept balances of its own: it is read once, its coins
// move to the chain's balances and WZANVO holds what was wrapped; the next
// batch writes the records and removes it, and the following opening reads
// the records alone and moves nothing.
TEST(ZvmExecutor, ConvertsTheDocumentOfAnOlderStoreOnce) {
  const std::string contract = std::string(38, '0') + "c0";
  const std::string document =
      R"({"accounts":[[")" + contract + R"(",{"balance":"3e8","nonce":2,"code":"6000","code_hash":"00"}]],)"
      R"("storage":[{"address":")" + contract + R"(","index":"1","value":"9"}],)"
      R"("receipts":[["zTx01",{"tx_hash":"zTx01","block_number":5,"block_hash":"","tx_index":0,"from":"a","to":"b",)"
      R"("gas_used":1,"cumulative_gas_used":1,"logs":[],"status":1,"logs_bloom":"0x"}]],)"
      R"("wzanvo":{"balances":[[")" + contract + R"(","64"]],"allowances":[],"total_supply":"64"},)"
      R"("zwbtc":{"balances":[],"allowances":[],"total_supply":"0"},"amm_pools":[],"lp_data":{"balances":[],"supplies":[]}})";
  storage::MemoryStore kv;
  ASSERT_TRUE(kv.put("evm_state", document).ok());
  ASSERT_TRUE(kv.put("state:meta", "{}").ok());  // other keys stay
  Address c{};
  c[19] = 0xc0;
  ztest::MapBalances balances;
  balances.values[c] = 1;

  auto opened = make_zvm_executor();
  ztest::CaptureSink log;
  ASSERT_TRUE(opened->load_state(kv, log, balances).ok());
  EXPECT_EQ(log.out_lines(), std::vector<std::string>{"✅ EVM state loaded: 4 accounts, 1 storage slots, 1 receipts"});
  EXPECT_EQ(balances.balance(c), 1001u);
  EXPECT_EQ(balances.balance(WZANVO_CONTRACT), 100u);
  store_changes(*opened, kv);
  EXPECT_EQ(kv.entries().count("evm_state"), 0u);
  EXPECT_EQ(kv.entries().count(std::string(kEvmMetaKey)), 1u);
  EXPECT_EQ(kv.entries().count("state:meta"), 1u);

  auto reopened = make_zvm_executor();
  ztest::CaptureSink quiet;
  ASSERT_TRUE(reopened->load_state(kv, quiet, balances).ok());
  auto held = [](const EvmState& s) {
    auto doc = fingerprint(s);
    doc["receipts"] = nlohmann::json::array();
    return doc;
  };
  EXPECT_EQ(held(*evm_state_of(*reopened)), held(*evm_state_of(*opened)));
  EXPECT_EQ((*find_receipt(*evm_state_of(*reopened), "zTx01"))->block_number, 5u);
  EXPECT_EQ(evm_state_of(*reopened)->wzanvo_balances.at(c), Word(100));
  EXPECT_EQ(balances.balance(c), 1001u);
  EXPECT_EQ(balances.balance(WZANVO_CONTRACT), 100u);
  EXPECT_TRUE(nothing_changed(*reopened));
}

// A contract that destroys itself in the transaction that created it goes with
// its code, storage and account, in memory, in the store's batch and after a
// reopening (EIP-6780); one destroyed in a later transaction stays.
TEST(ZvmExecutor, SelfDestructInTheCreatingTransactionRemovesTheContract) {
  // Its constructor stores 42 in slot 1; its code, 33ff, destroys it for the caller.
  const std::string child_init = "602a600155" "6133ff600052" "6002601ef3";
  // Creates the child, then calls it, in one transaction.
  const std::string factory_init = "6f" + child_init + "600052" "601060106000f0" "60006000600060006000" "855af150" "00";
  struct Case {
    const char* name;
    bool same_transaction;
  };
  for (const Case c : {Case{"created and destroyed in one transaction", true},
                       Case{"destroyed in a later transaction", false}}) {
    SCOPED_TRACE(c.name);
    auto exec = make_zvm_executor();
    EvmState* state = evm_state_of(*exec);
    ztest::MapBalances balances;
    storage::MemoryStore kv;
    exec->mark_all_changed();  // a new store is filled first
    store_changes(*exec, kv);
    Address caller{};
    caller[19] = 0xca;
    zcore::EvmCall call;
    call.caller = caller;
    call.gas_limit = 1'000'000;
    auto run = [&](std::optional<Address> to, const std::string& input) {
      call.to = to;
      call.input = *ztypes::hex_decode(input);
      auto r = exec->execute(call, balances);
      EXPECT_TRUE(r.ok() && r->success) << (r.ok() ? r->failure : r.error());
      return r.ok() ? r->created : std::nullopt;
    };
    Address child{};
    if (c.same_transaction) {
      child = create_address(create_address(caller, 0), 1);
      // An earlier run that only looked at the address left its empty account, stored.
      put_account(*state, child, EvmAccount{0, empty_code()->hash, empty_code()});
      store_changes(*exec, kv);
      const auto before = fingerprint(*state);
      const std::uint64_t mark = exec->checkpoint();
      ASSERT_TRUE(run(std::nullopt, factory_init));
      EXPECT_FALSE(state->accounts.count(child));
      exec->revert_to(mark);  // a refused block takes the removal back too
      EXPECT_EQ(fingerprint(*state), before);
      ASSERT_TRUE(run(std::nullopt, factory_init));
    } else {
      child = run(std::nullopt, child_init).value_or(Address{});
      run(child, "");
    }
    store_changes(*exec, kv);

    const bool kept = !c.same_transaction;
    EXPECT_EQ(exec->has_code(child), kept);
    EXPECT_EQ(state->accounts.count(child), kept ? 1u : 0u);
    EXPECT_EQ(state->storage.count(SlotKey{child, Word(1)}), kept ? 1u : 0u);
    EXPECT_EQ(state->nonzero_slots.count(child), kept ? 1u : 0u);
    std::size_t stored_records = 0;
    for (const auto& [key, value] : kv.entries())
      if (key.find(ztypes::hex_encode(child)) != std::string::npos) ++stored_records;
    EXPECT_EQ(stored_records, kept ? 3u : 0u);  // its account, code and slot

    auto reopened = make_zvm_executor();
    ztest::CaptureSink log;
    ztest::MapBalances reopened_balances;
    reopened->load_state(kv, log, reopened_balances);
    EXPECT_EQ(reopened->has_code(child), kept);
    EXPECT_EQ(evm_state_of(*reopened)->storage.count(SlotKey{child, Word(1)}), kept ? 1u : 0u);
  }
}

// A native transfer's run leaves the caller's nonce as it was: native
// transfers count their own.
TEST(ZvmExecutor, NativePaymentKeepsTheCallersNonce) {
  auto exec = make_zvm_executor();
  EvmState* state = evm_state_of(*exec);
  ztest::MapBalances balances;
  Address caller{}, vault{}, known{};
  caller[19] = 0xca;
  known[19] = 0xcb;
  vault[19] = 0xc0;
  put_account(*state, vault, EvmAccount{1, Bytes32{}, make_code(*ztypes::hex_decode("00"))});
  put_account(*state, known, EvmAccount{4, empty_code()->hash, empty_code()});
  balances.values[caller] = balances.values[known] = 100;
  for (const Address& from : {caller, known}) {
    zcore::EvmCall call;
    call.caller = from;
    call.to = vault;
    call.value = 10;
    call.gas_limit = 1'000'000;
    call.keep_caller_nonce = true;
    auto r = exec->execute(call, balances);
    ASSERT_TRUE(r.ok() && r->success);
    EXPECT_EQ(balances.values[from], 90u);
  }
  EXPECT_EQ(balances.values[vault], 20u);
  EXPECT_FALSE(state->accounts.count(caller));
  EXPECT_EQ(state->accounts.at(known).nonce, 4u);
}

// A store with neither records nor document (blocks alone) gets the whole
// state written; one that cannot be read, or a record that does not read,
// fails the opening with the damage named, and nothing is counted as changed.
TEST(ZvmExecutor, OpeningWithoutRecordsOrWithAFailingStore) {
  storage::MemoryStore empty;
  ztest::MapBalances balances;
  auto fresh = make_zvm_executor();
  ztest::CaptureSink log;
  ASSERT_TRUE(fresh->load_state(empty, log, balances).ok());
  EXPECT_TRUE(log.lines().empty());
  zcore::WriteBatch batch;
  fresh->put_changes(batch);
  EXPECT_EQ(batch.ops.size(), 7u);  // three built-in accounts with their code, and the totals

  storage::MemoryStore failing;
  failing.fail_reads = true;
  auto held = make_zvm_executor();
  auto refused = held->load_state(failing, log, balances);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), ztypes::ErrorCode::StoreDamaged);
  EXPECT_EQ(refused.error().rfind("The store is damaged: state:evm:meta cannot be read (IO error: injected failure)", 0), 0u)
      << refused.error();
  EXPECT_TRUE(nothing_changed(*held));

  // One record of each kind that does not read, in a store that holds the records.
  const std::string address(40, 'a'), slot(64, '0');
  struct Case {
    std::string key, value;
  };
  const Case cases[] = {
      {"state:evm:a:" + address, std::string(40, '\0')},  // an account is 41 bytes
      {"state:evm:s:" + address + slot, std::string(31, '\1')},
      {"state:evm:r:zTx01", "{"},
      {"state:evm:b:00000000000000000003", "[1]"},
      {"state:evm:wb:" + address, "short"},
      {"state:evm:zz:" + address, "x"},
      {"state:evm:meta", std::string(64, '\0')},
      {"evm_state", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    storage::MemoryStore kv;
    auto exec = make_zvm_executor();
    exec->mark_all_changed();
    store_changes(*exec, kv);
    ASSERT_TRUE(kv.put(c.key, c.value).ok());
    auto opened = make_zvm_executor();
    auto damaged = opened->load_state(kv, log, balances);
    ASSERT_FALSE(damaged.ok()) << "opened over " << c.key;
    EXPECT_EQ(damaged.code(), ztypes::ErrorCode::StoreDamaged);
    EXPECT_EQ(damaged.error().rfind("The store is damaged: " + c.key + " cannot be read (", 0), 0u) << damaged.error();
  }
}

}  // namespace
}  // namespace zvm
