#include "zcore/zvm/evm_exec.hpp"

#include <algorithm>

#include "zcore/chain_settings.hpp"
#include "zcore/zvm/evm_builtins.hpp"
#include "ztypes/hex.hpp"

namespace zvm {

namespace {

Word word_of(ztypes::Amount a) {
  return Word(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(a >> 64), 0, 0);
}

// Coins never pass 2^128 - 1 in total, so a balance the EVM computes fits.
ztypes::Amount amount_of(const Word& w) { return w.w[2] || w.w[3] ? ztypes::kAmountMax : w.low_u128(); }

// The engine's view of `accounts`, `storage` and the chain's balances. Code
// comes from the account entry only: a code hash without code is an account
// without code. An address with a balance and no entry exists, without code.
class EvmStateView final : public StateView {
 public:
  // `reads`: where the slots read from the store are noted, if anywhere.
  EvmStateView(const EvmState& state, const zcore::EvmBalances& balances, SlotReads* reads = nullptr)
      : state_(state), balances_(balances), reads_(reads) {}

  std::optional<AccountInfo> account(const Address& address) const override {
    const ztypes::Amount balance = balances_.balance(address);
    auto it = state_.accounts.find(address);
    if (it == state_.accounts.end()) {
      if (balance == 0) return std::nullopt;
      return AccountInfo{word_of(balance), 0, nullptr, false};
    }
    const EvmAccount& acc = it->second;
    AccountInfo info;
    info.balance = word_of(balance);
    info.nonce = acc.nonce;
    // The engine holds the stored code hash with the code, so EXTCODEHASH and
    // the write-back keep it (the built-ins carry a zero hash).
    if (acc.code && acc.code->hash == acc.code_hash)
      info.code = acc.code;
    else
      info.code = make_code_with_hash(acc.code ? acc.code->bytes() : std::span<const std::uint8_t>{}, acc.code_hash);
    info.has_storage = state_.nonzero_slots.count(address) != 0;
    return info;
  }

  uint256 storage(const Address& address, const uint256& slot) const override {
    const auto entry = find_slot(state_, SlotKey{address, slot}, reads_);
    return entry ? entry->present : Word{};
  }

 private:
  const EvmState& state_;
  const zcore::EvmBalances& balances_;
  SlotReads* reads_;
};

TxEnv tx_env(const EvmTxInput& input) {
  TxEnv tx;
  tx.caller = input.caller;
  tx.to = input.target;
  tx.value = input.value;
  tx.data = input.data;
  tx.gas_limit = input.gas_limit;
  tx.max_fee_per_gas = input.max_fee_per_gas;
  tx.max_priority_fee_per_gas = input.max_priority_fee_per_gas;
  tx.access_list = input.access_list;
  return tx;
}

// A created account starts with empty storage, so every slot it holds is one
// this transaction wrote. What it received after destroying itself is burned.
void remove_destroyed(EvmState& state, const AccountState& acc, zcore::EvmBalances& balances) {
  erase_account(state, acc.address);
  for (const SlotState& slot : acc.slots) erase_slot(state, SlotKey{acc.address, slot.slot});
  if (balances.balance(acc.address) != 0) balances.set_balance(acc.address, 0);
}

void add_balance(zcore::EvmBalances& balances, const Address& a, const Word& amount) {
  balances.set_balance(a, amount_of(word_of(balances.balance(a)) + amount));
}
void sub_balance(zcore::EvmBalances& balances, const Address& a, const Word& amount) {
  balances.set_balance(a, amount_of(word_of(balances.balance(a)) - amount));
}

// Every account the engine loaded is stored whole, other marks ignored, but
// one that destroyed itself in the transaction that created it goes with its
// code, storage and balance (EIP-6780). A balance goes to the chain only when
// it moved. What the engine credited the coinbase (the priority fee) is burned
// with the rest of the fee.
void write_back(EvmState& state, const TxResult& result, zcore::EvmBalances& balances, const Address& coinbase,
                const Word& burned_tip, const SlotReads& reads) {
  for (const AccountState& acc : result.accounts) {
    if (acc.destructed) {
      remove_destroyed(state, acc, balances);
      continue;
    }
    const auto& code = acc.code ? acc.code : empty_code();
    put_account(state, acc.address, EvmAccount{acc.nonce, code->hash, code});
    for (const SlotState& slot : acc.slots)
      put_slot(state, acc.address, slot.slot, StorageValue{slot.original, slot.present}, &reads);
    const Word after = acc.address == coinbase ? acc.balance - burned_tip : acc.balance;
    if (after != word_of(balances.balance(acc.address))) balances.set_balance(acc.address, amount_of(after));
  }
}

using BuiltinEntry = ztypes::Result<EvmOutcome> (*)(EvmState&, const Address&, std::span<const std::uint8_t>,
                                                    const Word&);

BuiltinEntry builtin_at(const Address& to) {
  return to == WZANVO_CONTRACT        ? &call_wzanvo
         : to == AMM_ROUTER_CONTRACT ? &call_amm_router
         : to == ZWBTC_CONTRACT      ? &call_zwbtc
                                     : nullptr;
}

// The coins a built-in call moves once it has succeeded: the value it took
// (WZANVO holds every wrapped coin, the router's included) and its payouts.
ztypes::Status move_builtin_coins(const EvmTxInput& input, const EvmOutcome& out, zcore::EvmBalances& balances) {
  Word held = word_of(balances.balance(WZANVO_CONTRACT));
  if (input.value) held = held + input.value;
  for (const NativeCredit& credit : out.native_credits) {
    if (held < credit.amount) return ztypes::err("WZANVO: insufficient native balance");
    held = held - credit.amount;
  }
  if (input.value) sub_balance(balances, input.caller, input.value);
  balances.set_balance(WZANVO_CONTRACT, amount_of(held));
  for (const NativeCredit& credit : out.native_credits) add_balance(balances, credit.address, credit.amount);
  return {};
}

// A built-in call as a transaction: the same checks as the engine's, the fee
// for max(intrinsic gas, the function's gas), and nothing else when it fails.
ztypes::Result<EvmOutcome> run_builtin(BuiltinEntry entry, EvmState& state, const EvmTxInput& input,
                                       zcore::EvmBalances& balances) {
  const BlockEnv env = block_environment(input.block);
  const TxEnv tx = tx_env(input);
  auto pricing = [&] {
    const EvmStateView view(state, balances);
    return check_transaction(env, tx, view.account(input.caller));
  }();
  if (!pricing) return ztypes::err("EVM execution error: " + pricing.error());

  const EvmCheckpoint cp = evm_checkpoint(state);
  auto answer = entry(state, input.caller, input.data, input.value);
  std::uint64_t gas_used = pricing->intrinsic_gas;
  bool out_of_gas = false;
  if (answer) {
    gas_used = std::max(gas_used, answer->gas_used);
    if (gas_used > input.gas_limit) {
      gas_used = input.gas_limit;
      out_of_gas = true;
      answer = ztypes::err("EVM halt: out of gas");
    }
  }
  if (answer)
    if (auto moved = move_builtin_coins(input, *answer, balances); !moved) answer = std::move(moved).take_error();
  EvmOutcome out;
  if (answer) {
    evm_commit(state, cp);
    out = std::move(*answer);
  } else {
    evm_rollback(state, cp);
    out.success = false;
    out.failure = answer.error();
    out.failure_kind = out_of_gas ? zcore::EvmFailure::Halt : zcore::EvmFailure::Refused;
    if (out_of_gas) out.halt_reason = "out of gas";
  }
  out.native_credits.clear();
  out.gas_used = gas_used;
  sub_balance(balances, input.caller, Word(gas_used) * pricing->gas_price);
  return out;
}

}  // namespace

BlockEnv block_environment(const zcore::EvmBlock& block) {
  BlockEnv env;
  env.number = block.number;
  env.timestamp = block.timestamp;
  env.coinbase = Address{};
  env.gas_limit = Word(zcore::kBlockGasLimit);
  env.base_fee = Word(zcore::kBaseFeePerGas);
  env.prevrandao = 0;
  env.chain_id = Word(block.chain_id);
  env.excess_blob_gas = 0;
  env.block_hash = [](std::uint64_t) { return uint256{}; };
  env.no_base_fee = true;
  return env;
}

ztypes::Result<EvmOutcome> execute_evm_tx(EvmState& state, EvmTxInput input, zcore::EvmBalances& balances) {
  if (input.target)
    if (BuiltinEntry entry = builtin_at(*input.target)) return run_builtin(entry, state, input, balances);

  const BlockEnv env = block_environment(input.block);
  const TxEnv tx = tx_env(input);
  // A slot the run read from the store is held for its write as read: the
  // store is not asked twice for one slot (once history pushed it out).
  SlotReads store_reads;
  auto run = [&] {
    const EvmStateView view(state, balances, &store_reads);
    return execute_transaction(env, tx, view, input.stop);
  }();
  if (!run.ok()) return ztypes::err("EVM execution error: " + run.error());
  const TxResult& result = *run;
  Word tip;
  if (input.max_fee_per_gas)
    tip = std::min(input.max_priority_fee_per_gas, input.max_fee_per_gas - env.base_fee);
  write_back(state, result, balances, env.coinbase, Word(result.gas_used) * tip, store_reads);

  EvmOutcome out;
  out.output = result.output;
  out.gas_used = result.gas_used;
  out.success = result.status == Status::success;
  if (out.success) {
    out.logs.reserve(result.logs.size());
    for (const Log& log : result.logs) out.logs.push_back(EvmLog{log.address, log.topics, log.data});
    if (!input.target) out.created_address = result.created_address;
  } else if (result.status == Status::revert) {
    out.failure_kind = zcore::EvmFailure::Revert;
    out.failure = "EVM revert: 0x" + ztypes::hex_encode(result.output);
  } else {
    out.failure_kind = zcore::EvmFailure::Halt;
    out.halt_reason = result.halt_reason;
    out.failure = "EVM halt: " + result.halt_reason;
  }
  return out;
}

ztypes::Result<Address> abi_read_address(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 32) return ztypes::err("ABI: address too short");
  Address a{};
  std::copy(bytes.begin() + 12, bytes.begin() + 32, a.begin());
  return a;
}

ztypes::Result<Word> abi_read_uint256(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 32) return ztypes::err("ABI: uint256 too short");
  return from_be32(bytes.data());
}

Bytes abi_encode_string(std::string_view text) {
  const std::size_t padded = (text.size() + 31) / 32 * 32;
  Bytes out(64 + padded, 0);
  to_be32(Word(32), out.data());
  to_be32(Word(static_cast<std::uint64_t>(text.size())), out.data() + 32);
  std::copy(text.begin(), text.end(), out.begin() + 64);
  return out;
}

}  // namespace zvm
