#include "zcore/zvm/evm_exec.hpp"

#include "zcore/zvm/evm_builtins.hpp"
#include "ztypes/hex.hpp"

namespace zvm {

namespace {

// The engine's view of `accounts` and `storage`. Code comes from the account
// entry only: a code hash without code is an account without code.
class EvmStateView final : public StateView {
 public:
  explicit EvmStateView(const EvmState& state) : state_(state) {}

  std::optional<AccountInfo> account(const Address& address) const override {
    auto it = state_.accounts.find(address);
    if (it == state_.accounts.end()) return std::nullopt;
    const EvmAccount& acc = it->second;
    AccountInfo info;
    info.balance = acc.balance;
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
    auto it = state_.storage.find(SlotKey{address, slot});
    return it == state_.storage.end() ? uint256{} : it->second.present;
  }

 private:
  const EvmState& state_;
};

BlockEnv fixed_environment() {
  BlockEnv env;
  env.number = 0;
  env.timestamp = 1;
  env.coinbase = Address{};
  env.gas_limit = uint256::max();
  env.base_fee = 0;
  env.prevrandao = 0;
  env.chain_id = 1;
  env.excess_blob_gas = 0;
  env.block_hash = [](std::uint64_t) { return uint256{}; };
  return env;
}

// Every account the engine loaded is stored whole, marks ignored; nothing is removed.
void write_back(EvmState& state, const TxResult& result) {
  for (const AccountState& acc : result.accounts) {
    const auto& code = acc.code ? acc.code : empty_code();
    put_account(state, acc.address, EvmAccount{acc.balance, acc.nonce, code->hash, code});
    for (const SlotState& slot : acc.slots)
      put_slot(state, acc.address, slot.slot, StorageValue{slot.original, slot.present});
  }
}

}  // namespace

ztypes::Result<EvmOutcome> execute_evm_tx(EvmState& state, EvmTxInput input) {
  if (input.target) {
    const Address& to = *input.target;
    auto entry = to == WZANVO_CONTRACT        ? &call_wzanvo
                 : to == AMM_ROUTER_CONTRACT ? &call_amm_router
                 : to == ZWBTC_CONTRACT      ? &call_zwbtc
                                             : nullptr;
    if (entry) {
      // A refused built-in call changes nothing, whatever it touched first.
      const EvmCheckpoint cp = evm_checkpoint(state);
      auto answer = entry(state, input.caller, input.data, input.value);
      if (answer)
        evm_commit(state, cp);
      else
        evm_rollback(state, cp);
      return answer;
    }
  }

  TxEnv tx;
  tx.caller = input.caller;
  tx.to = input.target;
  tx.value = input.value;
  tx.data = std::move(input.data);
  tx.gas_limit = input.gas_limit;
  tx.max_fee_per_gas = input.gas_price;
  tx.max_priority_fee_per_gas = input.gas_price;

  const BlockEnv env = fixed_environment();
  auto run = [&] {
    const EvmStateView view(state);
    return execute_transaction(env, tx, view);
  }();
  if (!run.ok()) return ztypes::err("EVM execution error: " + run.error());
  const TxResult& result = *run;
  write_back(state, result);

  switch (result.status) {
    case Status::success: {
      EvmOutcome out;
      out.output = result.output;
      out.logs.reserve(result.logs.size());
      for (const Log& log : result.logs) out.logs.push_back(EvmLog{log.address, log.topics, log.data});
      out.gas_used = result.gas_used;
      out.success = true;
      if (!input.target) out.created_address = result.created_address;
      return out;
    }
    case Status::revert:
      return ztypes::err("EVM revert: 0x" + ztypes::hex_encode(result.output));
    case Status::halt:
    default:
      return ztypes::err("EVM halt: " + result.halt_reason);
  }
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
