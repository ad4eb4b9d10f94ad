// The two built-in tokens answered natively over the shared ledger. Every
// call runs under its own checkpoint, so a refusal after a first change
// leaves the state as it was even when called outside `execute_evm_tx`.
#include "zcore/zvm/evm_builtins.hpp"

#include <fmt/format.h>

#include "zcore/zvm/token_ledger.hpp"
#include "ztypes/hex.hpp"

namespace zvm {

namespace {

using Data = std::span<const std::uint8_t>;

// Reads the first four bytes big-endian, so 12 34 56 78 gives 0x12345678. The data must hold at
// least four bytes; both call entries check that first.
std::uint32_t selector_of(Data data) {
  return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) | data[3];
}

// Runs body between a checkpoint and either a commit or a rollback, depending on whether it
// answered or refused. run_builtin holds a checkpoint of its own around this one and can still
// roll back after the commit here, for instance when the gas limit is passed.
template <class F>
ztypes::Result<EvmOutcome> atomically(EvmState& state, F&& body) {
  const EvmCheckpoint cp = evm_checkpoint(state);
  ztypes::Result<EvmOutcome> answer = body();
  if (answer)
    evm_commit(state, cp);
  else
    evm_rollback(state, cp);
  return answer;
}

// The static is computed on the first call and shared afterwards. The signature has to stay in its
// canonical form, types only and no spaces, for log readers to recognise the event.
const Bytes32& deposit_topic() {
  static const Bytes32 topic = event_topic("Deposit(address,uint256)");
  return topic;
}
const Bytes32& withdrawal_topic() {
  static const Bytes32 topic = event_topic("Withdrawal(address,uint256)");
  return topic;
}
const Bytes32& transfer_topic() {
  static const Bytes32 topic = event_topic("Transfer(address,address,uint256)");
  return topic;
}

// Must list the same selectors as the switch in common_function. The call entries use it to refuse
// value before dispatching, so a function added only to the switch would accept coins.
bool is_common_function(std::uint32_t selector) {
  namespace sel = token_selector;
  for (std::uint32_t known : {sel::name, sel::symbol, sel::decimals, sel::total_supply, sel::balance_of, sel::allowance,
                              sel::approve, sel::transfer, sel::transfer_from})
    if (selector == known) return true;
  return false;
}

// The functions both tokens answer the same way; none when the selector is not one of them.
std::optional<ztypes::Result<EvmOutcome>> common_function(EvmState& state, const TokenDef& token_def,
                                                          const Address& caller, Data data, std::uint32_t selector) {
  namespace sel = token_selector;
  // An empty optional means the selector is not handled here and the caller goes on to its own
  // functions. An optional holding an error means the selector matched but the call failed, and
  // that error is the final answer.
  switch (selector) {
    case sel::name:
      return outcome(abi_encode_string(token_def.name), 3000);
    case sel::symbol:
      return outcome(abi_encode_string(token_def.symbol), 3000);
    case sel::decimals:
      return outcome(word_bytes(Word(token_def.decimals)), 3000);
    case sel::total_supply:
      return outcome(word_bytes(token_total_supply(state, token_def.token)), 3000);
    case sel::balance_of: {
      auto account = first_address_arg(data);
      if (!account) return std::move(account).take_error();
      return outcome(word_bytes(token_balance(state, token_def.token, *account)), 3000);
    }
    case sel::allowance: {
      auto owner = first_address_arg(data);
      if (!owner) return std::move(owner).take_error();
      auto spender = address_arg(data, 1);
      if (!spender) return std::move(spender).take_error();
      return outcome(word_bytes(token_allowance(state, token_def.token, *owner, *spender)), 3000);
    }
    case sel::approve: {
      auto spender = first_address_arg(data);
      if (!spender) return std::move(spender).take_error();
      // Arguments are 32-byte words counted from 0 after the selector, so index 1 is bytes 36..67.
      auto amount = word_arg(data, 1);
      if (!amount) return std::move(amount).take_error();
      return token_approve(state, token_def, caller, *spender, *amount);
    }
    case sel::transfer: {
      auto to = first_address_arg(data);
      if (!to) return std::move(to).take_error();
      auto amount = word_arg(data, 1);
      if (!amount) return std::move(amount).take_error();
      // The caller is passed twice, as the one who asks and as the holder who pays; transfer_from
      // passes the holder separately.
      return token_transfer(state, token_def, caller, caller, *to, *amount);
    }
    case sel::transfer_from: {
      auto from = first_address_arg(data);
      if (!from) return std::move(from).take_error();
      auto to = address_arg(data, 1);
      if (!to) return std::move(to).take_error();
      auto amount = word_arg(data, 2);
      if (!amount) return std::move(amount).take_error();
      return token_transfer(state, token_def, caller, *from, *to, *amount);
    }
    default:
      return std::nullopt;
  }
}

// Credits the token ledger only. The coins themselves move in move_builtin_coins once the whole
// call has succeeded, so a refusal here leaves both sides unchanged.
ztypes::Result<EvmOutcome> wzanvo_deposit(EvmState& state, const Address& caller, const Word& value) {
  if (!value) return ztypes::err("WZANVO: cannot deposit 0");
  if (auto credited = token_credit(state, kWzanvoToken, caller, value); !credited)
    return std::move(credited).take_error();
  // run_builtin charges the larger of the function's gas and the intrinsic gas: with an intrinsic
  // 21,500 this costs 46,000, while a 3,000 gas read costs 21,500.
  EvmOutcome out = outcome({}, 46000);
  out.logs.push_back(EvmLog{WZANVO_CONTRACT, {deposit_topic(), address_topic(caller)}, word_bytes(value)});
  // A second log shows the deposit as a transfer from the zero address, so a reader following
  // Transfer alone still sees the new tokens.
  out.logs.push_back(
      EvmLog{WZANVO_CONTRACT, {transfer_topic(), address_topic(Address{}), address_topic(caller)}, word_bytes(value)});
  return out;
}

// Both checks come before the first write. The balance check also keeps the later subtraction from
// wrapping below zero.
ztypes::Result<EvmOutcome> wzanvo_withdraw(EvmState& state, const Address& caller, const Word& amount) {
  const Word balance = token_balance(state, Token::wzanvo, caller);
  if (balance < amount) return ztypes::err("WZANVO: insufficient balance");
  // Native balances hold 128 bits, and amount_of would cap anything larger. 2^128 - 1 passes and
  // 2^128 is refused.
  if (!(amount < shl(Word(1), 128))) return ztypes::err("WZANVO: amount overflow for native credit");
  // A caller without an entry (amount 0) keeps none.
  if (state.wzanvo_balances.count(caller)) set_token_balance(state, Token::wzanvo, caller, balance - amount);
  // Relies on the total supply covering every balance, since the subtraction has no check of its
  // own.
  set_token_total_supply(state, Token::wzanvo, state.wzanvo_total_supply - amount);
  EvmOutcome out = outcome({}, 46000);
  // Only a request to pay: move_builtin_coins checks it against the contract's native balance, and
  // if that falls short the ledger changes are rolled back too.
  out.native_credits.push_back(NativeCredit{caller, amount});
  out.logs.push_back(EvmLog{WZANVO_CONTRACT, {withdrawal_topic(), address_topic(caller)}, word_bytes(amount)});
  out.logs.push_back(
      EvmLog{WZANVO_CONTRACT, {transfer_topic(), address_topic(caller), address_topic(Address{})}, word_bytes(amount)});
  return out;
}

// Arguments are decoded before the minter check, so a malformed call reports the decoding error
// whoever sends it. Nothing changes until the caller is found among the minters.
ztypes::Result<EvmOutcome> zwbtc_mint(EvmState& state, const Address& caller, Data data) {
  auto to = first_address_arg(data);
  if (!to) return std::move(to).take_error();
  auto amount = word_arg(data, 1);
  if (!amount) return std::move(amount).take_error();
  if (!state.zwbtc_minters.count(caller)) return ztypes::err("zWBTC: caller is not authorised to mint");
  if (auto credited = token_credit(state, kZwbtcToken, *to, *amount); !credited)
    return std::move(credited).take_error();
  // The word 1 is the ABI form of true.
  EvmOutcome out = outcome(word_bytes(Word(1)), 46000);
  out.logs.push_back(
      EvmLog{ZWBTC_CONTRACT, {transfer_topic(), address_topic(Address{}), address_topic(*to)}, word_bytes(*amount)});
  return out;
}

}  // namespace

ztypes::Result<EvmOutcome> call_wzanvo(EvmState& state, const Address& caller, std::span<const std::uint8_t> data,
                                       const Word& value) {
  return atomically(state, [&]() -> ztypes::Result<EvmOutcome> {
    // Data too short for a selector counts as a plain coin transfer and becomes a deposit; without
    // value there is nothing to deposit.
    if (data.size() < 4) {
      if (!value) return ztypes::err("Invalid WZANVO call: no selector");
      return wzanvo_deposit(state, caller, value);
    }
    const std::uint32_t selector = selector_of(data);
    // Has to come before the value check below, because deposit is the one function here that
    // takes coins.
    if (selector == token_selector::deposit) return wzanvo_deposit(state, caller, value);
    if (value && (selector == token_selector::withdraw || is_common_function(selector)))
      return ztypes::err("WZANVO: function is not payable");
    if (auto answer = common_function(state, kWzanvoToken, caller, data, selector)) return std::move(*answer);
    if (selector == token_selector::withdraw) {
      // The amount is read straight from bytes 4..35.
      auto amount = word_arg(data, 0);
      if (!amount) return std::move(amount).take_error();
      return wzanvo_withdraw(state, caller, *amount);
    }
    return ztypes::err("Unknown WZANVO selector: 0x" + selector_hex(selector));
  });
}

// No function of this token takes coins. A call with value is refused as not payable when its
// selector is known and as unknown otherwise, so coins never reach the ledger code.
ztypes::Result<EvmOutcome> call_zwbtc(EvmState& state, const Address& caller, std::span<const std::uint8_t> data,
                                      const Word& value) {
  return atomically(state, [&]() -> ztypes::Result<EvmOutcome> {
    if (data.size() < 4) return ztypes::err("zWBTC: no selector");
    const std::uint32_t selector = selector_of(data);
    if (value && (selector == token_selector::mint || is_common_function(selector)))
      return ztypes::err("zWBTC: function is not payable");
    // Runs after the value check, so every shared function sees a zero value.
    if (auto answer = common_function(state, kZwbtcToken, caller, data, selector)) return std::move(*answer);
    if (selector == token_selector::mint) return zwbtc_mint(state, caller, data);
    return ztypes::err("zWBTC: unknown selector 0x" + selector_hex(selector));
  });
}

}  // namespace zvm
