#include "zcore/zvm/zvm_executor.hpp"

#include "zcore/kv_store.hpp"
#include "zcore/zvm/evm_exec.hpp"
#include "zcore/zvm/evm_snapshot.hpp"

namespace zvm {

namespace {

Word word_of(ztypes::Amount a) {
  return Word(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(a >> 64), 0, 0);
}

class KvSnapshotStore final : public EvmSnapshotStore {
 public:
  explicit KvSnapshotStore(zcore::KvStore& store) : store_(store) {}
  ztypes::Result<std::optional<std::string>> get(std::string_view key) override { return store_.get(key); }
  ztypes::Status put(std::string_view key, std::string_view value) override { return store_.put(key, value); }

 private:
  zcore::KvStore& store_;
};

class ZvmExecutor final : public zcore::EvmExecutor {
 public:
  ztypes::Result<zcore::EvmResult> execute(const zcore::EvmCall& call) override {
    EvmTxInput in;
    in.caller = call.caller;
    in.target = call.to;
    in.value = word_of(call.value);
    in.data = call.input;
    in.gas_limit = call.gas_limit;
    in.gas_price = Word(call.gas_price);
    if (call.caller_nonce || call.value_from_native) prepare_wallet_caller(call, in.value);
    auto run = execute_evm_tx(state, std::move(in));
    if (!run) return std::move(run).take_error();
    zcore::EvmResult out;
    for (auto& log : run->logs) out.logs.push_back(zcore::EvmLogEntry{log.address, log.topics, log.data});
    for (auto& credit : run->native_credits) out.native_credits.push_back({credit.address, credit.amount});
    out.gas_used = run->gas_used;
    out.success = run->success;
    out.created = run->created_address;
    out.output = std::move(run->output);
    return out;
  }

  void record_receipt(zcore::TxReceipt receipt) override { zvm::record_receipt(state, std::move(receipt)); }

  std::uint64_t checkpoint() override { return evm_checkpoint(state).journal_size; }
  void revert_to(std::uint64_t mark) override { evm_rollback(state, EvmCheckpoint{static_cast<std::size_t>(mark)}); }
  void commit(std::uint64_t mark) override { evm_commit(state, EvmCheckpoint{static_cast<std::size_t>(mark)}); }
  std::uint64_t mutation_count() const override { return state.mutation_count; }
  std::string snapshot_json() const override { return snapshot_encoder_.encode(state); }

  void load_snapshot(zcore::KvStore& store, ztypes::LogSink& log) override {
    KvSnapshotStore view(store);
    load_evm_state(state, view, log);
  }

  EvmState state = new_evm_state();
  // Saved after every block: unchanged parts of the document are reused.
  mutable EvmSnapshotEncoder snapshot_encoder_;

 private:
  // Built-in contracts keep their own ledgers and never read the caller's account.
  void prepare_wallet_caller(const zcore::EvmCall& call, const Word& value) {
    if (call.to && (*call.to == WZANVO_CONTRACT || *call.to == AMM_ROUTER_CONTRACT || *call.to == ZWBTC_CONTRACT)) return;
    EvmAccount account;
    if (auto it = state.accounts.find(call.caller); it != state.accounts.end()) {
      account = it->second;
    } else {
      account.code = empty_code();
      account.code_hash = account.code->hash;
    }
    if (call.caller_nonce) account.nonce = *call.caller_nonce;
    if (call.value_from_native) account.balance = account.balance + value;
    put_account(state, call.caller, std::move(account));
  }
};

}  // namespace

std::unique_ptr<zcore::EvmExecutor> make_zvm_executor() { return std::make_unique<ZvmExecutor>(); }

EvmState* evm_state_of(zcore::EvmExecutor& executor) {
  auto* z = dynamic_cast<ZvmExecutor*>(&executor);
  return z ? &z->state : nullptr;
}

const EvmState* evm_state_of(const zcore::EvmExecutor& executor) {
  auto* z = dynamic_cast<const ZvmExecutor*>(&executor);
  return z ? &z->state : nullptr;
}

}  // namespace zvm
