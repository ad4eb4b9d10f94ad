/*
 * Reads and changes the balances, allowances and total supplies that EvmState holds for two
 * tokens, and packs or unpacks the ABI words around them. A Token value picks the ledger, so the
 * same code serves both. Changes go through the set_token_ functions after the tests have passed,
 * so a refused call leaves the ledger as it was. A transfer runs its tests, moves the balances
 * under a checkpoint, lowers the allowance, then commits and builds its log.
 */
#include "zcore/zvm/token_ledger.hpp"

#include <fmt/format.h>

#include "ztypes/hash.hpp"

namespace zvm {

namespace {

const AddressWords& balances_of(const EvmState& s, Token t) {
  return t == Token::wzanvo ? s.wzanvo_balances : s.zwbtc_balances;
}
const PairWords& allowances_of(const EvmState& s, Token t) {
  return t == Token::wzanvo ? s.wzanvo_allowances : s.zwbtc_allowances;
}

// The topic is hashed on the first call and kept for later ones; the reference stays valid because
// the value is static.
const Bytes32& transfer_topic() {
  static const Bytes32 topic = event_topic("Transfer(address,address,uint256)");
  return topic;
}
const Bytes32& approval_topic() {
  static const Bytes32 topic = event_topic("Approval(address,address,uint256)");
  return topic;
}

Bytes word_one() { return word_bytes(Word(1)); }

}  // namespace

Word token_balance(const EvmState& state, Token token, const Address& holder) {
  const auto& balances = balances_of(state, token);
  auto it = balances.find(holder);
  return it == balances.end() ? Word{} : it->second;
}

Word token_allowance(const EvmState& state, Token token, const Address& owner, const Address& spender) {
  const auto& allowances = allowances_of(state, token);
  auto it = allowances.find(PairKey{owner, spender});
  return it == allowances.end() ? Word{} : it->second;
}

const Word& token_total_supply(const EvmState& state, Token token) {
  return token == Token::wzanvo ? state.wzanvo_total_supply : state.zwbtc_total_supply;
}

// Tests the sender's balance, then the receiver's sum, and writes only after both pass. With 10
// and 3 held, moving 4 leaves 6 and 7.
ztypes::Status token_move(EvmState& state, const TokenDef& token_def, const Address& from, const Address& to,
                          const Word& amount, std::string_view insufficient_text) {
  const auto& balances = balances_of(state, token_def.token);
  const auto from_it = balances.find(from);
  const Word from_balance = from_it == balances.end() ? Word{} : from_it->second;
  if (from_balance < amount) return ztypes::err(std::string(insufficient_text));
  // A move to oneself must not reach the general path: with a balance of 10 and an amount of 4 it
  // would write 6, then overwrite it with 14, creating coins.
  if (from == to) {
    // The balance ends where it started; only a missing entry is created.
    if (from_it == balances.end()) set_token_balance(state, token_def.token, to, Word{});
    return {};
  }
  const Word to_balance = token_balance(state, token_def.token, to);
  bool carry = false;
  const Word raised = add_with_carry(to_balance, amount, carry);
  if (carry) return ztypes::err(fmt::format("{}: amount overflow", token_def.label));
  // A sender without an entry gets here only with amount 0, so there is nothing to lower and no
  // entry to write.
  if (from_it != balances.end()) set_token_balance(state, token_def.token, from, from_balance - amount);
  set_token_balance(state, token_def.token, to, raised);
  return {};
}

ztypes::Result<EvmOutcome> token_transfer(EvmState& state, const TokenDef& token_def, const Address& caller,
                                          const Address& from, const Address& to, const Word& amount) {
  // Tested before the allowance, so a call failing both reports the balance.
  if (token_balance(state, token_def.token, from) < amount)
    return ztypes::err(fmt::format("{}: insufficient balance", token_def.label));
  std::optional<Word> lowered_allowance;
  if (caller != from) {
    const Word allowed = token_allowance(state, token_def.token, from, caller);
    // The maximum word is an unlimited allowance: it is neither tested nor lowered, so it stays at
    // the maximum after each transfer.
    if (allowed != uint256::max()) {
      if (allowed < amount) return ztypes::err(fmt::format("{}: allowance exceeded", token_def.label));
      lowered_allowance = allowed - amount;
    }
  }
  // The receiver's overflow is the last test; the allowance changes only after it.
  const EvmCheckpoint cp = evm_checkpoint(state);
  // The balance was already tested above, so the refusal text can be empty; only the receiver's
  // overflow can still fail here.
  if (auto moved = token_move(state, token_def, from, to, amount, ""); !moved) {
    evm_rollback(state, cp);
    return std::move(moved).take_error();
  }
  if (lowered_allowance) set_token_allowance(state, token_def.token, from, caller, *lowered_allowance);
  evm_commit(state, cp);

  EvmOutcome out = outcome(word_one(), 46000);
  out.logs.push_back(EvmLog{token_def.contract, {transfer_topic(), address_topic(from), address_topic(to)}, word_bytes(amount)});
  return out;
}

EvmOutcome token_approve(EvmState& state, const TokenDef& token_def, const Address& owner, const Address& spender,
                         const Word& amount) {
  set_token_allowance(state, token_def.token, owner, spender, amount);
  EvmOutcome out = outcome(word_one(), 26000);
  out.logs.push_back(
      EvmLog{token_def.contract, {approval_topic(), address_topic(owner), address_topic(spender)}, word_bytes(amount)});
  return out;
}

ztypes::Status token_credit(EvmState& state, const TokenDef& token_def, const Address& holder, const Word& amount) {
  bool carry_balance = false, carry_supply = false;
  const Word balance = add_with_carry(token_balance(state, token_def.token, holder), amount, carry_balance);
  const Word supply = add_with_carry(token_total_supply(state, token_def.token), amount, carry_supply);
  // Both sums are tested before either is stored, so balance and supply rise together or not at
  // all.
  if (carry_balance || carry_supply) return ztypes::err(fmt::format("{}: amount overflow", token_def.label));
  set_token_balance(state, token_def.token, holder, balance);
  set_token_total_supply(state, token_def.token, supply);
  return {};
}

std::string selector_hex(std::uint32_t selector) { return fmt::format("{:08x}", selector); }

Bytes32 address_topic(const Address& a) {
  Bytes32 t{};
  std::copy(a.begin(), a.end(), t.begin() + 12);
  return t;
}

Bytes word_bytes(const Word& w) {
  Bytes out(32);
  to_be32(w, out.data());
  return out;
}

Bytes address_word(const Address& a) {
  Bytes out(32, 0);
  std::copy(a.begin(), a.end(), out.begin() + 12);
  return out;
}

// The argument's word fills bytes 4 to 35, after the selector, and the address is its last 20
// bytes. The 12 bytes before it are skipped without a test.
ztypes::Result<Address> first_address_arg(std::span<const std::uint8_t> data) {
  if (data.size() < 36) return ztypes::err("ABI: address too short");
  Address a{};
  std::copy(data.begin() + 16, data.begin() + 36, a.begin());
  return a;
}

ztypes::Result<Word> word_arg(std::span<const std::uint8_t> data, std::size_t index) {
  const std::size_t at = 4 + 32 * index;
  // subspan must not start past the end, so shorter data becomes an empty span and the word reader
  // decides. Argument 1 starts at 4 + 32 = 36.
  return abi_read_uint256(data.size() < at ? std::span<const std::uint8_t>{} : data.subspan(at));
}

ztypes::Result<Address> address_arg(std::span<const std::uint8_t> data, std::size_t index) {
  const std::size_t at = 4 + 32 * index;
  return abi_read_address(data.size() < at ? std::span<const std::uint8_t>{} : data.subspan(at));
}

Bytes32 event_topic(std::string_view signature) {
  const auto digest = ztypes::keccak_256(signature);
  Bytes32 t;
  std::copy(digest.begin(), digest.end(), t.begin());
  return t;
}

EvmOutcome outcome(Bytes output, std::uint64_t gas) {
  EvmOutcome out;
  out.output = std::move(output);
  out.gas_used = gas;
  out.success = true;
  return out;
}

}  // namespace zvm
