#include "zcore/zvm/zvm_executor.hpp"

#include <fmt/format.h>

#include "zcore/chain_settings.hpp"
#include "zcore/kv_store.hpp"
#include "zcore/stored_records.hpp"
#include "zcore/zvm/evm_exec.hpp"
#include "zcore/zvm/evm_history.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/evm_store.hpp"
#include "zcore/zvm/records/evm_records.hpp"

namespace zvm {

namespace {

Word word_of(ztypes::Amount a) {
  return Word(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(a >> 64), 0, 0);
}

class ZvmExecutor final : public zcore::EvmExecutor {
 public:
  ZvmExecutor() { state.zwbtc_minters.insert(zcore::kZwbtcMinters.begin(), zcore::kZwbtcMinters.end()); }

  ztypes::Result<zcore::EvmResult> execute(const zcore::EvmCall& call, zcore::EvmBalances& balances) override {
    settle();
    EvmTxInput in;
    in.caller = call.caller;
    in.target = call.to;
    in.value = word_of(call.value);
    in.data = call.input;
    in.gas_limit = call.gas_limit;
    in.max_fee_per_gas = word_of(call.max_fee_per_gas);
    in.max_priority_fee_per_gas = word_of(call.max_priority_fee_per_gas);
    for (const auto& entry : call.access_list) {
      AccessListEntry e;
      e.address = entry.address;
      for (const auto& key : entry.storage_keys) e.storage_keys.push_back(from_be32(key.data()));
      in.access_list.push_back(std::move(e));
    }
    in.block = call.block;
    in.stop = call.stop;
    // The nonce is set under the run's own checkpoint: a refusal undoes it.
    const EvmCheckpoint cp = evm_checkpoint(state);
    if (call.caller_nonce) set_wallet_nonce(call, *call.caller_nonce);
    std::optional<EvmAccount> caller_before;
    if (auto it = state.accounts.find(call.caller); it != state.accounts.end()) caller_before = it->second;
    state.read_failure.reset();
    auto run = execute_evm_tx(state, std::move(in), balances);
    // A slot the store could not give was read as unset: the run cannot stand.
    if (run && state.read_failure) {
      FailedRead failed = std::move(*state.read_failure);
      run = call.damaged ? call.damaged(failed.record, std::move(failed.damage))
                         : ztypes::err("EVM execution error: " + failed.damage.message);
    }
    state.read_failure.reset();
    if (!run) {
      evm_rollback(state, cp);
      return std::move(run).take_error();
    }
    if (call.keep_caller_nonce) keep_nonce(call.caller, caller_before);
    evm_commit(state, cp);
    zcore::EvmResult out;
    for (auto& log : run->logs) out.logs.push_back(zcore::EvmLogEntry{log.address, log.topics, log.data});
    out.gas_used = run->gas_used;
    out.success = run->success;
    out.failure_kind = run->failure_kind;
    out.failure = std::move(run->failure);
    out.halt_reason = std::move(run->halt_reason);
    out.created = run->created_address;
    out.output = std::move(run->output);
    return out;
  }

  bool has_code(const zcore::EvmAddress& address) const override {
    settle();
    auto it = state.accounts.find(address);
    return it != state.accounts.end() && it->second.code && it->second.code->size != 0;
  }

  // A view: the copy alone, without the fresh state a new executor starts from.
  explicit ZvmExecutor(EvmState view) : state(std::move(view)) {}

  std::unique_ptr<zcore::EvmExecutor> call_view() const override {
    settle();
    return std::make_unique<ZvmExecutor>(evm_call_view(state));
  }

  std::unique_ptr<zcore::EvmExecutor> call_view_after(zcore::HistoryRewind rewind) const override {
    auto view = std::make_unique<ZvmExecutor>(evm_call_view(state));
    view->rewind_ = std::move(rewind);
    return view;
  }

  bool reset_call_view(zcore::EvmExecutor& view) const override {
    auto* taken = dynamic_cast<ZvmExecutor*>(&view);
    return taken && rewind_.empty() && taken->rewind_.empty() && evm_call_view_reset(taken->state, state);
  }

  bool call_view_current(const zcore::EvmExecutor& view) const override {
    const auto* taken = dynamic_cast<const ZvmExecutor*>(&view);
    return taken && rewind_.empty() && taken->rewind_.empty() && evm_call_view_current(taken->state, state);
  }

  void settle_view() override { settle(); }

  void record_history(std::shared_ptr<zcore::StateHistory> history) override { state.history = std::move(history); }

  std::optional<std::uint64_t> code_nonce(const zcore::EvmAddress& address,
                                          std::optional<std::uint64_t> after_block) const override {
    settle();
    std::optional<EvmAccount> account;
    if (after_block) {
      account = account_after(state, address, *after_block);
    } else if (auto it = state.accounts.find(address); it != state.accounts.end()) {
      account = it->second;
    }
    if (!account || !account->code || account->code->size == 0) return std::nullopt;
    return account->nonce;
  }

  void record_receipt(zcore::TxReceipt receipt) override { zvm::record_receipt(state, std::move(receipt)); }

  std::uint64_t checkpoint() override {
    settle();
    return evm_checkpoint(state).journal_size;
  }
  void revert_to(std::uint64_t mark) override { evm_rollback(state, EvmCheckpoint{static_cast<std::size_t>(mark)}); }
  void commit(std::uint64_t mark) override { evm_commit(state, EvmCheckpoint{static_cast<std::size_t>(mark)}); }
  void put_changes(zcore::WriteBatch& batch) const override { put_evm_changes(state, batch); }
  void changes_stored() override { evm_changes_stored(state); }
  void mark_all_changed() override { mark_all_evm_changed(state); }
  void trim(zcore::KvStore& store, std::uint64_t oldest_held_block) override {
    settle();
    // A chain started on an empty store never loaded from it.
    if (!state.store) attach_evm_store(state, store);
    trim_evm_state(state, oldest_held_block);
  }

  ztypes::Status load_state(zcore::KvStore& store, ztypes::LogSink& log, zcore::EvmBalances& balances) override {
    EvmRecordCounts counts;
    auto records = load_evm_records(state, store, &counts);
    if (!records) return std::move(records).take_error();
    if (*records) {
      const std::size_t accounts = state.accounts.size(), slots = counts.slots, receipts = counts.receipts;
      if (accounts != 0 || slots != 0 || receipts != 0)
        log.out(fmt::format("✅ EVM state loaded: {} accounts, {} storage slots, {} receipts", accounts, slots,
                            receipts));
    }
    // A store from before the records: its document is read once, and the
    // next batch writes the whole state as records in its place. Coins it
    // holds on the EVM side (from before one balance per address) move to
    // the balances.
    auto document = zcore::read_record<std::string>(store, kEvmStateKey, [](std::string_view text) -> ztypes::Result<std::string> {
      if (auto read = read_evm_state_snapshot(text); !read) return std::move(read).take_error();
      return std::string(text);
    });
    if (!document) return std::move(document).take_error();
    std::vector<std::pair<Address, Word>> held;
    const bool converted = document->has_value() && merge_evm_state_document(state, **document, log, &held);
    for (const auto& [address, amount] : held)
      balances.set_balance(address, balances.balance(address) + amount.low_u128());
    if (!*records || converted) mark_all_evm_changed(state);
    state.changes.drop_document = converted;
    // Every wrapped coin is held by WZANVO, which pays the withdrawals; coins
    // wrapped before it held them are put back under it.
    const ztypes::Amount wrapped = state.wzanvo_total_supply.low_u128();
    if (balances.balance(WZANVO_CONTRACT) < wrapped) balances.set_balance(WZANVO_CONTRACT, wrapped);
    return {};
  }

  // Mutable so that a view set back to an older block (below) is settled by
  // whichever use comes first, a reading one included.
  mutable EvmState state = new_evm_state();

 private:
  // A view of an older block is set back when first used, on the thread that
  // runs the call rather than under the chain lock where it was taken.
  void settle() const {
    if (rewind_.empty()) return;
    rewind_view(state, rewind_);
    rewind_.clear();
  }

  mutable zcore::HistoryRewind rewind_;

  // Built-in contracts keep their own ledgers and never read the caller's account.
  void set_wallet_nonce(const zcore::EvmCall& call, std::uint64_t nonce) {
    if (call.to && (*call.to == WZANVO_CONTRACT || *call.to == AMM_ROUTER_CONTRACT || *call.to == ZWBTC_CONTRACT)) return;
    EvmAccount account;
    if (auto it = state.accounts.find(call.caller); it != state.accounts.end()) {
      account = it->second;
    } else {
      account.code = empty_code();
      account.code_hash = account.code->hash;
    }
    account.nonce = nonce;
    put_account(state, call.caller, std::move(account));
  }

  // The caller's account as it was before the run, as far as its nonce goes:
  // one the run created without code goes again.
  void keep_nonce(const Address& caller, const std::optional<EvmAccount>& before) {
    auto it = state.accounts.find(caller);
    if (it == state.accounts.end()) return;
    if (before) {
      EvmAccount account = it->second;
      account.nonce = before->nonce;
      put_account(state, caller, std::move(account));
    } else if (!it->second.code || it->second.code->size == 0) {
      erase_account(state, caller);
    }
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
